#pragma once
// The BDF twin of an EDF fuzz input, so that every EDF seed also reaches the BDF reading: the
// version field becomes 0xFF "BIOSEMI", and inside the header an EDF+ reserved field, the
// annotation signal's label and the 16-bit digital limits become their BDF+ forms. The data
// records stay as they are and are read as 3-byte samples.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::fuzz {

inline void ReplaceAll(std::vector<std::uint8_t>& bytes, std::size_t end, const std::string& from,
                       const std::string& to) {
    end = std::min(end, bytes.size());
    for (std::size_t i = 0; from.size() <= end && i + from.size() <= end; ++i)
        if (std::equal(from.begin(), from.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i)))
            std::copy(to.begin(), to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i));
}

inline std::vector<std::uint8_t> BdfVariant(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    const std::string version = "\xFF"
                                "BIOSEMI";
    for (std::size_t i = 0; i < version.size() && i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(version[i]);
    // The header ends after (signal count + 1) x 256 bytes; a count that does not read as digits
    // leaves the fixed part only.
    std::size_t signals = 0;
    for (std::size_t i = 252; i < 256 && i < bytes.size(); ++i)
        if (bytes[i] >= '0' && bytes[i] <= '9')
            signals = signals * 10 + (bytes[i] - '0');
    const std::size_t headerEnd = (signals + 1) * 256;
    ReplaceAll(bytes, std::min<std::size_t>(headerEnd, 256), "EDF+", "BDF+");
    ReplaceAll(bytes, headerEnd, "EDF Annotations", "BDF Annotations");
    ReplaceAll(bytes, headerEnd, "-32768  ", "-8388608");
    ReplaceAll(bytes, headerEnd, "32767   ", "8388607 ");
    return bytes;
}

} // namespace kestrel::fuzz
