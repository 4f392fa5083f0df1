// A scripted rack on a pseudo-terminal, for scripts/screenshot: one line unit
// at address 1 whose configuration image changes every second, so that a
// surface shows live values. Prints the line's device path, then serves it
// until SIGTERM or SIGINT arrives.

#include "UnitRack.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>

namespace {

volatile std::sig_atomic_t Stop = 0;

void OnSignal(int) {
    Stop = 1;
}

// Image layout (the description file scripts/screenshot.ned reads it):
//   0..11  name          12..15 uptime in seconds   16..17 firmware date
//   20..23 IPv4 address  24     line alarm          26..27 errored seconds
//   28     receive level, signed tenths of a dBm    29     loop switch
//   30     laser on      32..37 MAC address
fakeem::Bytes Image(uint32_t second) {
    fakeem::Bytes image(64, 0);
    const char name[] = "LTU-2M";
    std::copy(name, name + sizeof name - 1, image.begin());
    for (int i = 0; i < 4; ++i)
        image[12 + i] = static_cast<uint8_t>((86400u * 3 + 3725u + second) >> (8 * i));
    image[16] = 0x21;
    image[17] = 0x1A;
    const uint8_t address[] = {10, 20, 1, 14};
    std::copy(address, address + 4, image.begin() + 20);
    image[24] = second % 20 < 14 ? 0 : 1;
    const uint16_t errored = static_cast<uint16_t>(17 + second / 7);
    image[26] = static_cast<uint8_t>(errored);
    image[27] = static_cast<uint8_t>(errored >> 8);
    image[28] = static_cast<uint8_t>(static_cast<int8_t>(-112 + static_cast<int>(second % 9)));
    image[29] = 2;
    image[30] = 1;
    const uint8_t mac[] = {0x00, 0x1B, 0x7A, 0x02, 0x4C, 0x91};
    std::copy(mac, mac + 6, image.begin() + 32);
    return image;
}

fakeem::Unit LineUnit() {
    fakeem::Unit unit;
    unit.Reports = 0x01;
    unit.Name = "LTU-2M";
    unit.HwName = "LTU 2M/E1";
    unit.Status = 0x0003;
    unit.TimeOffset = 1000;
    unit.Image = Image(0);
    unit.Inventory.push_back(
        fakeem::MakeInventoryRecord(0, "LTU-2M", 0x1A21, "LTU 2M/E1", 40117, 0x1234));
    return unit;
}

} // namespace

int main() {
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    fakeem::UnitRack rack;
    rack.AddUnit(0x01, LineUnit());
    std::printf("%s\n", rack.Path().c_str());
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    while (Stop == 0) {
        ::poll(nullptr, 0, 1000);
        const auto second = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        rack.WithUnit(
            0x01, [&](fakeem::Unit& unit) { unit.Image = Image(static_cast<uint32_t>(second)); });
    }
    return 0;
}
