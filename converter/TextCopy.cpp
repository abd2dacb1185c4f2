#include "converter/TextCopy.h"

#include <cstring>
#include <string>

std::size_t Utf8PrefixLength(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text.size();
  std::size_t cut = max_bytes;
  // Step back over continuation bytes (10xxxxxx) so that the cut falls before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

void CopyTextToField(const PF_InData* in_data, char* dest, std::size_t dest_size, std::string_view text) {
  if (dest_size == 0) return;
  // Up to the first NUL only: the host's string copy stops there anyway.
  text = text.substr(0, text.find('\0'));
  const std::string fitted(text.substr(0, Utf8PrefixLength(text, dest_size - 1)));
  if (in_data && in_data->utility && in_data->utility->text.copy) {
    in_data->utility->text.copy(dest, fitted.c_str());
  } else {
    std::memcpy(dest, fitted.c_str(), fitted.size() + 1);
  }
}
