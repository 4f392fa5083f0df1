// A stand-in for the emulation library: exports the two entry points and
// counts their calls. Built a second time without Vessik_Stop.
#include <cstdint>

namespace {
int32_t StartCalls = 0;
int32_t StopCalls = 0;
} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Vessik_Start() {
    return ++StartCalls;
}

#ifndef FAKEVESSIK_WITHOUT_STOP
__attribute__((visibility("default"))) void Vessik_Stop() {
    ++StopCalls;
}
#endif

__attribute__((visibility("default"))) int32_t FakeVessik_StartCalls() {
    return StartCalls;
}
__attribute__((visibility("default"))) int32_t FakeVessik_StopCalls() {
    return StopCalls;
}
}
