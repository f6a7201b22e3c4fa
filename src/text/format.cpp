/*
 * Copies literal text and arguments in one left-to-right pass, so a "%s" inside an argument is
 * never expanded.
 */
#include "text/format.h"

namespace text {

std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  // An upper bound, as each filled placeholder drops two bytes; the appends never reallocate.
  std::size_t size = format.size();
  for (const std::string_view arg : args) size += arg.size();
  std::string out;
  out.reserve(size);

  const std::string_view* next = args.begin();
  std::size_t done = 0;
  for (std::size_t i = format.find("%s"); i != std::string_view::npos && next != args.end();
       i = format.find("%s", done)) {
    out.append(format.substr(done, i - done));
    out.append(*next++);
    done = i + 2;
  }
  out.append(format.substr(done));
  return out;
}

}  // namespace text
