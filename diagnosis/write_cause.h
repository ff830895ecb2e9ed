// SPDX-License-Identifier: MIT
// Why a Write that crossed the line failed, in people's words: the device's
// answer codes said as what they mean, and what the device holds after a
// transfer that did not end.
#pragma once

#include <string>

#include "engine/image.h"
#include "engine/outcome.h"

namespace veltra {

// What a lone E7 means, and what the status byte of a refused packet means
// (E5, E6, E8), with what the loader itself sees in the record it sent
// (`record`, its HEX line, may be ""): the device says only that it
// refused, never which rule. "" for any other answer.
std::string AnswerInWords(const WriteResult& result, const std::string& record);

// DescribeResult, followed by the answer in words where there are some.
// `sent`: the lines as sent, for the record a refusal was about.
std::string ExplainResult(const WriteResult& result, const TStringList* sent = nullptr);

// After a transfer that began but did not end: the device holds part of
// the image and must be written again. "" otherwise.
std::string PartlyWrittenLine(const WriteResult& result);

}  // namespace veltra
