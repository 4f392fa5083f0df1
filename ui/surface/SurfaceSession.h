#pragma once

// The rules of a surface's configuration session and of what its inputs
// send: session frames, rights tests, keep-alive pacing and the encodings of
// an edit's text by send mode. Pure functions, no widgets, so every rule is
// tested without a display.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest user name that fits one RR frame beside the two session bytes.
inline constexpr size_t SessionUserMax = 253;
inline constexpr uint8_t SessionHeldBit = 0x40;
inline constexpr uint32_t SessionKeepAliveMs = 30000;
inline constexpr uint32_t SessionRetryMs = 5000;
inline constexpr uint8_t SetCommand = 's';

// [0x40, 0x40, user] to open, [0x00, 0x40, user] to close, the user name
// (engine text) as its Latin-1 bytes; nothing when it does not fit a frame
// or has a character outside Latin-1.
std::optional<std::vector<uint8_t>> SessionData(bool open, std::string_view user);
std::vector<uint8_t> KeepAliveData();
// The next keep-alive period after a keep-alive send.
uint32_t KeepAlivePeriodMs(bool answered, uint8_t reply);

// The rights that count: a host's rights only while it is logged in.
uint32_t EffectiveRights(uint8_t loginResult, uint32_t rights);
// The session button may be pressed: allowed, and a right beyond viewing.
bool SessionButtonEnabled(bool allowed, uint32_t rights);
// An input is enabled while the session is open and its ALLOW mask admits
// the rights.
bool EntryEnabled(bool open, uint32_t allow, uint32_t rights);

// What Enter in an edit sends.
struct TEditSend {
    enum class TOutcome {
        Send,    // Data is the one block to send
        Nothing, // silently nothing
        Message, // show Text, send nothing
        Error,   // the text is not a number: show Text in the error box
    };
    TOutcome Outcome = TOutcome::Nothing;
    std::vector<uint8_t> Data;
    std::string Text;
};

// Encodes an edit's text by its send mode after the command prefix.
TEditSend EncodeEditSend(int sendMode, std::string_view text, const std::vector<uint8_t>& prefix);

// A whole integer as the program's inputs take it: optional sign, decimal,
// or hexadecimal after "$" or "0x"; blanks around it are not allowed.
std::optional<int32_t> ParseWholeNumber(std::string_view text);
