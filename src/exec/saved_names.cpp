/*
 * Normalises a saved definition's name in one pass, writing as it checks and emptying the output
 * on refusal. "Sales 2024" becomes "sales_2024", while "2024" fails for want of a letter and " x"
 * for its leading underscore.
 */
#include "exec/saved_names.h"

#include "core/text_fold.h"

namespace zeq {

bool map_saved_name(const char* text, size_t length, char out[kSavedNameBytes]) {
  out[0] = '\0';
  if (text == nullptr || length == 0 || length > kSavedNameMax) return false;
  bool letter = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i] == ' ' ? '_' : ascii_lower(text[i]);
    const bool small = c >= 'a' && c <= 'z';
    if (!small && !(c >= '0' && c <= '9') && c != '_' && c != '-') {
      out[0] = '\0';
      return false;
    }
    letter = letter || small;
    out[i] = c;
  }
  out[length] = '\0';
  if (!letter || out[0] == '_' || out[0] == '-') {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace zeq
