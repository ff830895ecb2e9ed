// SPDX-License-Identifier: MIT
// Identifiers of the resources in veltra.rc, shared with the code that loads
// them. Plain #defines, so that windres reads it as well as the compiler.
#ifndef VELTRA_RESOURCES_RESOURCE_H
#define VELTRA_RESOURCES_RESOURCE_H

#define IDI_VELTRA 1
#define IDB_DEVICE 101

#endif
