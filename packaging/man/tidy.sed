# SPDX-License-Identifier: MIT
# What help2man makes of --help, tidied for a man page: an option's text
# always on the line after the option, so that "--loop" is not read as
# taking the word after it as its value; and the sections --help heads with
# a line of their own as sections of the page.
/^\.TP$/{
n
a\
.br
}
s/^\.SS "Exit status:"$/.SH "EXIT STATUS"/
s/^\.SS "Device after device (--loop):"$/.SH "DEVICE AFTER DEVICE"/
s/^\.SS "Serial numbers (.*):"$/.SH "SERIAL NUMBERS"/
