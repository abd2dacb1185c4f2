// Copying module text into the host's fixed-size text fields without splitting a UTF-8 character.
#pragma once

#include <cstddef>
#include <string_view>

#include "host/sdk/Records.h"

// The length of the longest prefix of text that fits in max_bytes and ends at a character boundary.
std::size_t Utf8PrefixLength(std::string_view text, std::size_t max_bytes) noexcept;

// Copies text, cut to fit with its terminator in dest_size bytes, with the host's string-copy callback.
void CopyTextToField(const PF_InData* in_data, char* dest, std::size_t dest_size, std::string_view text);
