// Formats arbitrary text and checks the formatter's promises: the sizing call
// and the filling call give one length; a text that parses is never refused
// with 90001; formatting the output again changes nothing; the layout JSON and
// the style hints run and size themselves alike. The first byte picks the
// width and the keep-breaks option.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lang/tools/complete.h"
#include "lang/tools/diagnose.h"
#include "lang/tools/format.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  zeq::FormatOptions options;
  options.width = data[0] & 0x7f;
  options.keep_breaks = (data[0] & 0x80) != 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  zeq::FormatResult sized = zeq::format_text(text, length, options, nullptr, 0);
  std::string out(sized.length + 1, '\0');
  zeq::FormatResult filled = zeq::format_text(text, length, options, out.data(), out.size());
  if (sized.code == zeq::ErrorCode::none) {
    // The read-back check runs only on the filling call.
    check(filled.code != zeq::ErrorCode::internal_error);
    check(filled.code == zeq::ErrorCode::none && filled.length == sized.length);
    out.resize(filled.length);
    zeq::FormatResult again = zeq::format_text(out.data(), out.size(), options, nullptr, 0);
    check(again.code == zeq::ErrorCode::none && again.length == filled.length);
    std::string twice(again.length + 1, '\0');
    again = zeq::format_text(out.data(), out.size(), options, twice.data(), twice.size());
    twice.resize(again.length);
    check(twice == out);
  } else {
    check(filled.code == sized.code);
    zeq::Diagnostic d;
    if (zeq::preview_prefix_length(text, length) == 0 && !zeq::diagnose_text(text, length, &d, true)) {
      check(sized.code != zeq::ErrorCode::internal_error);
    }
  }

  zeq::FormatResult layout = zeq::layout_json(text, length, nullptr, 0);
  std::string json(layout.length + 1, '\0');
  zeq::FormatResult layout2 = zeq::layout_json(text, length, json.data(), json.size());
  check(layout.code == layout2.code && layout.length == layout2.length);
  if (layout.code == zeq::ErrorCode::none) check(json[0] == '{' && json[layout.length - 1] == '}');

  zeq::FormatResult hints = zeq::collect_style_hints(text, length, nullptr, 0);
  std::string lines(hints.length + 1, '\0');
  zeq::FormatResult hints2 = zeq::collect_style_hints(text, length, lines.data(), lines.size());
  check(hints.code == hints2.code && hints.length == hints2.length);
  return 0;
}
