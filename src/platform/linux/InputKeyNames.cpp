// Virtual key codes (positions on an Apple keyboard) to the XKB names of the same positions on
// a PC keyboard. Command is the Super key, option the Alt key.

#include "platform/linux/XTestInputInjector.h"

#include <array>

namespace {

// One pair of the source list; buildTable spreads these pairs into an array indexed by code.
struct KeyName {
    quint16 code;
    const char* name;
};

// Neither complete nor one to one: 0x3F has no entry, and both 0x34 and 0x4C give "KPEN". Codes do
// not follow the key order either, as 0x04 is "AC06" and 0x05 is "AC05". If a code were listed
// twice, the later pair would win.
constexpr KeyName kKeyNames[] = {
    {0x00, "AC01"}, {0x01, "AC02"}, {0x02, "AC03"}, {0x03, "AC04"}, {0x04, "AC06"}, {0x05, "AC05"},
    {0x06, "AB01"}, {0x07, "AB02"}, {0x08, "AB03"}, {0x09, "AB04"}, {0x0A, "LSGT"}, {0x0B, "AB05"},
    {0x0C, "AD01"}, {0x0D, "AD02"}, {0x0E, "AD03"}, {0x0F, "AD04"}, {0x10, "AD06"}, {0x11, "AD05"},
    {0x12, "AE01"}, {0x13, "AE02"}, {0x14, "AE03"}, {0x15, "AE04"}, {0x16, "AE06"}, {0x17, "AE05"},
    {0x18, "AE12"}, {0x19, "AE09"}, {0x1A, "AE07"}, {0x1B, "AE11"}, {0x1C, "AE08"}, {0x1D, "AE10"},
    {0x1E, "AD12"}, {0x1F, "AD09"}, {0x20, "AD07"}, {0x21, "AD11"}, {0x22, "AD08"}, {0x23, "AD10"},
    {0x24, "RTRN"}, {0x25, "AC09"}, {0x26, "AC07"}, {0x27, "AC11"}, {0x28, "AC08"}, {0x29, "AC10"},
    {0x2A, "BKSL"}, {0x2B, "AB08"}, {0x2C, "AB10"}, {0x2D, "AB06"}, {0x2E, "AB07"}, {0x2F, "AB09"},
    {0x30, "TAB"},  {0x31, "SPCE"}, {0x32, "TLDE"}, {0x33, "BKSP"}, {0x34, "KPEN"}, {0x35, "ESC"},
    {0x36, "RWIN"}, {0x37, "LWIN"}, {0x38, "LFSH"}, {0x39, "CAPS"}, {0x3A, "LALT"}, {0x3B, "LCTL"},
    {0x3C, "RTSH"}, {0x3D, "RALT"}, {0x3E, "RCTL"}, {0x40, "FK17"}, {0x41, "KPDL"}, {0x43, "KPMU"},
    {0x45, "KPAD"}, {0x48, "VOL+"}, {0x49, "VOL-"}, {0x4A, "MUTE"}, {0x4B, "KPDV"}, {0x4C, "KPEN"},
    {0x4E, "KPSU"}, {0x4F, "FK18"}, {0x50, "FK19"}, {0x51, "KPEQ"}, {0x52, "KP0"},  {0x53, "KP1"},
    {0x54, "KP2"},  {0x55, "KP3"},  {0x56, "KP4"},  {0x57, "KP5"},  {0x58, "KP6"},  {0x59, "KP7"},
    {0x5A, "FK20"}, {0x5B, "KP8"},  {0x5C, "KP9"},  {0x5D, "AE13"}, {0x5E, "AB11"}, {0x5F, "I129"},
    {0x60, "FK05"}, {0x61, "FK06"}, {0x62, "FK07"}, {0x63, "FK03"}, {0x64, "FK08"}, {0x65, "FK09"},
    {0x66, "HJCV"}, {0x67, "FK11"}, {0x68, "HNGL"}, {0x69, "FK13"}, {0x6A, "FK16"}, {0x6B, "FK14"},
    {0x6D, "FK10"}, {0x6F, "FK12"}, {0x71, "FK15"}, {0x72, "INS"},  {0x73, "HOME"}, {0x74, "PGUP"},
    {0x75, "DELE"}, {0x76, "FK04"}, {0x77, "END"},  {0x78, "FK02"}, {0x79, "PGDN"}, {0x7A, "FK01"},
    {0x7B, "LEFT"}, {0x7C, "RGHT"}, {0x7D, "DOWN"}, {0x7E, "UP"},
};

// Slots without a pair stay nullptr from the empty initializer. Since the table is built at
// compile time, a code of 128 or more in the list fails to compile instead of writing past the
// array.
constexpr std::array<const char*, 128> buildTable() {
    std::array<const char*, 128> table{};
    for (const KeyName& k : kKeyNames) table[k.code] = k.name;
    return table;
}

constexpr std::array<const char*, 128> kTable = buildTable();

}  // namespace

// Callers must expect nullptr: 0x7E gives "UP", 0x7F is an empty slot, and 0x80 fails the range
// check. The returned strings are literals and are not to be freed.
const char* xkbKeyNameForMacKeyCode(quint16 macKeyCode) {
    return macKeyCode < kTable.size() ? kTable[macKeyCode] : nullptr;
}
