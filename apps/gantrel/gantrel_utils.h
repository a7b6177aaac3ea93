#ifndef GANTREL_UTILS_H
#define GANTREL_UTILS_H

// Helpers of the library: text conversions between the caller's texts and
// the SDK's nullable texts, the host's numbers as record values, time texts,
// and the log lines written to standard output.

#include "gantrel_interface.h"

#include "keri_object.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace NS_GANTREL {

class Utils {
public:
    // The bytes up to the first NUL, as the SDK's text.
    static Keri::String toSystemString(const std::string& text);
    // A null text gives an empty text.
    static std::string toStdString(const Keri::String& text);

    static ReaderMode readerMode(std::int16_t mode);
    static DoorStatus doorStatus(std::int16_t status);
    // Decimal text, with a minus sign when negative.
    static std::string statusText(std::int16_t status);
    // A device number as a 16-bit command field: its low 16 bits.
    static std::int16_t lowBits16(std::int32_t number);

    // "yyyy-MM-dd HH:mm:ss.fff" in local time.
    static std::string localTimeText(std::chrono::system_clock::time_point when);
    // A host time stamp in local time: UTC (or unstated) stamps are
    // converted, local ones are written as they are.
    static std::string localTimeText(const Keri::DateTime& stamp);

    // Writes one log line to standard output, without waiting for its reader.
    static void writeLine(std::string_view text);
    // Writes text followed by a value that came from outside the process (a
    // command word, a type name, an id), with control characters escaped.
    static void writeLine(std::string_view text, std::string_view value);
    static std::string escapeControls(std::string_view value);

    // Sends the log lines somewhere else (tests); an empty sink restores
    // standard output.
    static void setLineSink(std::function<void(const std::string&)> sink);
};

}  // namespace NS_GANTREL

#endif
