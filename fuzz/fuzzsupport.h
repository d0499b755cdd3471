// Shared by the fuzz targets: the fuzzed bytes as a file, since every reader opens a file by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzzsupport {

// Writes the bytes to a file private to this process (reused across inputs) and gives its name.
const std::string& writeInput(const uint8_t* data, size_t size, const char* suffix = "");

// Runs `readBand(rows, band)` for every band of a width x height image, top to bottom, up to
// `rowLimit` rows, stopping at the first latched failure unless `pastFailures`. The band buffer is exactly the one the driver
// hands over (one byte per pixel for a palette image, three for true colour), so that any write
// past it is caught. Images wider than the driver accepts are not read.
void forEachBand(uint16_t width, uint16_t height, int16_t colours,
                 const std::function<void(uint16_t rows, uint8_t* band)>& readBand, uint32_t rowLimit = 65536,
                 bool pastFailures = false);

// Forgets any latched error and the state a previous input left in the process-wide settings.
void resetRun();

}  // namespace fuzzsupport
