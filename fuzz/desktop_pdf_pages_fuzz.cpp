// The PDF page scan over any bytes: it never reads past the data, and no more
// pages are counted than "/Type" markers fit in it.
#include <cstddef>
#include <cstdint>

#include "desktop/previews.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t pages = wxr::desktop::count_pdf_pages({data, size});
  if (pages > size / 10) __builtin_trap();
  return 0;
}
