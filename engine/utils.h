#pragma once

// Small helpers: the file version, CRC checksums and text of buffers and
// times. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

// "major.minor.release.build" of a file of this program; empty when the file
// does not exist.
std::string GetFileVersionStr(const std::string& fileName);

// Reflected CRC-32 (0xEDB88320) that starts at 0x55AA, with no inversion at
// either end.
uint32_t CalcCrc32(const void* buf, size_t len);
// CRC-16/ARC continued from seed, without a final inversion.
uint16_t CalcCrc16(uint16_t seed, const void* buf, size_t len);

// The bytes up to the first zero byte or the length.
std::string BufToStr(const void* buf, size_t len);
// "hh:mm:ss", the hours not wrapped at 24.
std::string MsToTimeStr(uint32_t ms);
