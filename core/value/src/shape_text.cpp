/*
 * Parses shape text such as "(3, -1)" into lengths and checks lengths against an element count.
 * parse_shape_text strips one matching pair of round or square brackets and one trailing comma. It
 * then reads comma-separated decimal integers and allows at most one -1, which marks a length to
 * infer. resolve_shape later replaces that -1 with the count divided by the product of the other
 * lengths, and throws std::invalid_argument when the count does not fit. shape_product multiplies
 * already resolved lengths with an overflow check.
 */
#include "kel/shape_text.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string>

namespace kel {

namespace {

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

[[noreturn]] void refuse(std::string_view text, const std::string& why) {
    throw std::invalid_argument("shape '" + std::string(text) + "' " + why);
}

template <typename T> T parse_decimal(std::string_view text) {
    std::string_view digits = trim(text);
    // A single leading '+' is dropped because std::from_chars accepts only '-'. "+-5" keeps its
    // '+', so it fails to parse instead of reading as -5.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
    T n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole trimmed text must be consumed: "12x" stops at 'x' and is refused, and so is an
    // empty piece. Out-of-range values set ec and fail. For the unsigned form, "-1" fails because
    // from_chars takes no sign for unsigned types.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw std::invalid_argument("'" + std::string(text) + "' is not a decimal integer");
    return n;
}

}  // namespace

std::int64_t parse_decimal_integer(std::string_view text) { return parse_decimal<std::int64_t>(text); }
std::uint64_t parse_decimal_unsigned(std::string_view text) { return parse_decimal<std::uint64_t>(text); }

std::vector<std::int64_t> parse_shape_text(std::string_view text) {
    std::string_view body = trim(text);
    if (!body.empty() && (body.front() == '(' || body.front() == '[')) {
        char close = body.front() == '(' ? ')' : ']';
        // A lone "(" or mixed brackets such as "(3]" are refused as unmatched.
        if (body.size() < 2 || body.back() != close) refuse(text, "has an unmatched bracket");
        body = trim(body.substr(1, body.size() - 2));
    }
    // One trailing comma is allowed, so "(3,)" reads as the single length 3. "(,)" leaves nothing
    // and is refused.
    if (!body.empty() && body.back() == ',') body = trim(body.substr(0, body.size() - 1));
    if (body.empty()) refuse(text, "holds no length");

    std::vector<std::int64_t> lengths;
    bool inferred = false;
    while (true) {
        std::size_t comma = body.find(',');
        // Once no comma is left, substr with npos takes the rest. An empty piece between two
        // commas fails to parse and is refused below.
        std::string_view piece = body.substr(0, comma);
        std::int64_t n = 0;
        try {
            n = parse_decimal_integer(piece);
        } catch (const std::invalid_argument&) {
            refuse(text, "has a length that is not an integer: '" + std::string(trim(piece)) + "'");
        }
        // -1 is kept as -1 in the result; resolve_shape turns it into a real length once the
        // element count is known.
        if (n == -1) {
            if (inferred) refuse(text, "has more than one -1");
            inferred = true;
        } else if (n < 0) {
            refuse(text, "has a negative length");
        }
        lengths.push_back(n);
        if (comma == std::string_view::npos) break;
        body = body.substr(comma + 1);
    }
    return lengths;
}

std::size_t shape_product(const std::vector<std::size_t>& shape) {
    // An empty shape gives 1, and any zero length gives 0.
    std::size_t product = 1;
    for (std::size_t n : shape)
        if (__builtin_mul_overflow(product, n, &product)) throw std::overflow_error("shape holds too many elements");
    return product;
}

std::vector<std::size_t> resolve_shape(const std::vector<std::int64_t>& shape, std::size_t count) {
    std::vector<std::size_t> out;
    std::size_t product = 1;
    int inferred = -1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (inferred >= 0) throw std::invalid_argument("shape has more than one -1");
            inferred = static_cast<int>(i);
            out.push_back(0);
            continue;
        }
        if (shape[i] < 0) throw std::invalid_argument("shape has a negative length");
        out.push_back(static_cast<std::size_t>(shape[i]));
        // Example: shape {2, -1, 3} with count 12. The known lengths multiply to 6, so the -1
        // becomes 12 / 6 = 2.
        if (__builtin_mul_overflow(product, out.back(), &product))
            throw std::invalid_argument("shape holds too many elements");
    }
    if (inferred >= 0) {
        // A zero among the known lengths leaves the -1 undecidable, so it is refused even when
        // count is 0.
        if (product == 0 || count % product != 0)
            throw std::invalid_argument(std::to_string(count) + " values do not fill a shape with -1");
        out[static_cast<std::size_t>(inferred)] = count / product;
        // Once the -1 is filled, the full product equals count, so the final check passes.
        product = count;
    }
    // Without a -1, shape {2, 3} with count 5 fails here: 6 elements against 5 values.
    if (product != count)
        throw std::invalid_argument(std::to_string(count) + " values do not fit a shape of " +
                                    std::to_string(product) + " elements");
    return out;
}

}  // namespace kel
