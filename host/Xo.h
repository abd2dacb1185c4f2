// The host's utility library: exception translation, localized-key and string conversion, byte swap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "host/CorvaneAPI.h"
#include "host/Pelkit.h"
#include "host/sdk/Basics.h"

// Reports the exception to the user (the host's error log) and gives the code to return:
// PF_Err_OUT_OF_MEMORY for std::bad_alloc, PF_Err_INTERNAL_STRUCT_DAMAGED for anything else.
CORVANE_API PF_Err Xo_TranslateAndReportException(const std::exception& exception) noexcept;

// A localizable key "$$$/<path>=<default text>" as display text (the default text, with "#{cr}"
// turned into a line break). Text without the "$$$/" form is returned unchanged.
CORVANE_API std::string Xo_ZStringToMBString(const char* zstring);

// The 32-bit value with its four bytes in reverse order.
CORVANE_API uint32_t Xo_LongSwap(uint32_t value) noexcept;

// UTF-16 to the host's multibyte text (UTF-8). Unpaired surrogates become U+FFFD.
// with_bom adds a byte-order mark.
CORVANE_API std::string Xo_UTF16ToMBString(const Pelkit::UTF16String& text, bool with_bom);

// Cuts text to at most max_chars UTF-16 code units, never between the two halves of a surrogate pair.
CORVANE_API void Xo_TruncateStringToNumChars(Pelkit::UTF16String& text, std::size_t max_chars);
