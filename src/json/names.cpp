/*
 * Walks a name and a key side by side, one name letter at a time, while the key's own index moves
 * on by one, two or three bytes.
 */
#include "json/names.h"

#include "base/ascii.h"

namespace tarnwick::json {

bool EqualFoldName(std::string_view key, std::string_view name) {
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  constexpr std::string_view kLongS = "\xC5\xBF";
  std::size_t k = 0;
  for (const char n : name) {
    if (k == key.size()) return false;
    const char lower = AsciiLower(n);
    if (static_cast<unsigned char>(key[k]) < 0x80) {
      if (AsciiLower(key[k]) != lower) return false;
      ++k;
    } else if (lower == 'k' && key.substr(k, kKelvinSign.size()) == kKelvinSign) {
      k += kKelvinSign.size();
    } else if (lower == 's' && key.substr(k, kLongS.size()) == kLongS) {
      k += kLongS.size();
    } else {
      return false;
    }
  }
  // A longer key is no match: "names" against "name" ends with k at 4 of 5.
  return k == key.size();
}

}  // namespace tarnwick::json
