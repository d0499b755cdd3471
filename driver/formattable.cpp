/*
 * Keeps the formats' row pointers in one fixed array and derives three views from it: a table
 * indexed by code, a list sorted by code and a list sorted by identification rank. Each view is
 * built on the first call of its accessor and kept in a static, so the returned spans stay valid
 * afterwards.
 */
#include "driver/formattable.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "formats/gif/gif.h"
#include "formats/ilbm/ilbm.h"
#include "formats/jpeg/jpeg.h"
#include "formats/pcx/pcx.h"
#include "formats/pict/pict.h"
#include "formats/raw/raw.h"
#include "formats/sun/sun.h"
#include "formats/targa/targa.h"
#include "formats/tiff/tiff.h"

namespace {

// One line per format.
const std::array formatTable = {
    &gifModule,
    &jpegModule,
    &tiffModule,
    &rawModule,
    &targaModule,
    &ilbmModule,
    &sunModule,
    &pcxModule,
    &pictModule,
};

// The rows by their codes; a code no format has is null.
std::vector<const FormatModule*> byType() {
  // The largest code sets the size, so codes may have gaps: with 1, 2 and 5 the table gets 6
  // slots, and 0, 3 and 4 stay null.
  int largest = 0;
  for (const FormatModule* m : formatTable) largest = std::max<int>(largest, m->type);
  std::vector<const FormatModule*> table(static_cast<size_t>(largest) + 1, nullptr);
  for (const FormatModule* m : formatTable) table[static_cast<size_t>(m->type)] = m;
  return table;
}

std::array<const FormatModule*, formatTable.size()> byIdentificationRank() {
  auto order = formatTable;
  std::sort(order.begin(), order.end(), [](const FormatModule* a, const FormatModule* b) {
    return a->identificationRank < b->identificationRank;
  });
  return order;
}

}  // namespace

const FormatModule* formatModule(int type) {
  static const auto table = byType();
  if (type < 0 || static_cast<size_t>(type) >= table.size()) return nullptr;
  return table[static_cast<size_t>(type)];
}

std::span<const FormatModule* const> formatModules() {
  static const auto ordered = [] {
    auto rows = formatTable;
    // The command line scan indexes its vectors by place in this list, so the order must be the
    // same on every call.
    std::sort(rows.begin(), rows.end(), [](const FormatModule* a, const FormatModule* b) { return a->type < b->type; });
    return rows;
  }();
  return ordered;
}

std::span<const FormatModule* const> identificationOrder() {
  static const auto order = byIdentificationRank();
  return order;
}
