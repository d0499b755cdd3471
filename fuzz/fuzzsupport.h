// Shared by the fuzz targets: the fuzzed bytes as a file, since every reader opens a file by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// Writes the bytes to a file private to this process (reused across inputs) and gives its name.
const std::string& writeInput(const uint8_t* data, size_t size, const char* suffix = "");

// Forgets any latched error and the state a previous input left in the process-wide settings.
void resetRun();

}  // namespace fuzzsupport
