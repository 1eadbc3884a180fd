#include "update_value.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "ca_library.hpp"
#include "kel/json.hpp"
#include "kel/utf8.hpp"

namespace kel::pvwatch {

namespace {

// Where the value starts in each time-stamped structure: status and severity
// (2 x int16), the time stamp (2 x uint32), then padding that aligns the value.
std::size_t value_offset(long field) {
    switch (field) {
    case ca::DBF_STRING: return 12;
    case ca::DBF_SHORT: return 14;
    case ca::DBF_FLOAT: return 12;
    case ca::DBF_ENUM: return 14;
    case ca::DBF_CHAR: return 15;
    case ca::DBF_LONG: return 12;
    case ca::DBF_DOUBLE: return 16;
    default: throw std::invalid_argument("field type " + std::to_string(field) + " is not handled");
    }
}

// Whether the invalid byte at `bad` begins the text's last character, cut
// short by the end of the text: a lead byte followed only by fewer
// continuation bytes than it announces.
bool cut_inside_last_character(std::string_view text, std::size_t bad) {
    const auto lead = static_cast<unsigned char>(text[bad]);
    const std::size_t need = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xc2 && lead <= 0xdf ? 2 : 0;
    const std::size_t have = text.size() - bad;
    if (need == 0 || have >= need) return false;
    for (std::size_t i = bad + 1; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return false;
    return true;
}

template <typename T> Value numbers(const std::byte* p, std::size_t count, bool array) {
    if (!array) {
        T v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::is_floating_point_v<T>)
            return Value(static_cast<double>(v));
        else
            return Value(static_cast<std::int64_t>(v));
    }
    return Value(NdArray(dtype_of<T>(), {count}, Buffer::copy_of(p, count * sizeof(T))));
}

// Channel Access texts carry no encoding: valid UTF-8 stays as it is, any
// other text is taken as Latin-1, so every byte arrives as a character. A
// text that fills the protocol's buffer was cut there by its server, maybe
// inside a character: valid UTF-8 but for an incomplete last character, it
// stays UTF-8 without that character.
std::string text_at(const std::byte* p) {
    const char* s = reinterpret_cast<const char*>(p);
    std::string_view text(s, ::strnlen(s, ca::MAX_STRING_SIZE));
    const std::size_t bad = first_invalid_utf8(text);
    if (bad == std::string_view::npos) return std::string(text);
    if (text.size() >= ca::MAX_STRING_SIZE - 1 && cut_inside_last_character(text, bad)) return std::string(text.substr(0, bad));
    return utf8_from_latin1(text);
}

}  // namespace

PvUpdate update_of(const std::string& pvname, long field, std::size_t count, bool array, const void* dbr) {
    const std::byte* p = static_cast<const std::byte*>(dbr) + value_offset(field);
    if (!array && count == 0) throw std::invalid_argument("the update of a one-element channel holds no element");
    PvUpdate update;
    update.pvname = pvname;
    switch (field) {
    case ca::DBF_STRING:
        if (!array) {
            update.value = text_at(p);
        } else {
            List texts;
            for (std::size_t i = 0; i < count; ++i) texts.push_back(text_at(p + i * ca::MAX_STRING_SIZE));
            update.value = std::move(texts);
        }
        break;
    case ca::DBF_SHORT: update.value = numbers<std::int16_t>(p, count, array); break;
    case ca::DBF_FLOAT: update.value = numbers<float>(p, count, array); break;
    case ca::DBF_ENUM: update.value = numbers<std::uint16_t>(p, count, array); break;
    case ca::DBF_CHAR: update.value = numbers<std::uint8_t>(p, count, array); break;
    case ca::DBF_LONG: update.value = numbers<std::int32_t>(p, count, array); break;
    case ca::DBF_DOUBLE: update.value = numbers<double>(p, count, array); break;
    }
    if (update.value.is_text())
        update.char_value = update.value.as_text();
    else if (update.value.is_array())
        update.char_value = "<array size=" + std::to_string(count) + ", type=" + update.value.as_array().dtype() + ">";
    else
        update.char_value = dumps_json(update.value);
    return update;
}

}  // namespace kel::pvwatch
