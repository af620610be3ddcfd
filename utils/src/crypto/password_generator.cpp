#include <lumo/utils/crypto/password_generator.hpp>

#include <lumo/utils/openssl/openssl.hpp>

#include <array>
#include <numeric>
#include <vector>

namespace lumo::utils {
namespace {

enum class slot : std::uint8_t { lower, upper, digit, symbol, any };

}  // namespace

const std::string& password_generator::symbol_set() {
    static const std::string symbols = [] {
        std::string s;
        for (int c = 0x21; c <= 0x7E; ++c) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            if (!alnum) s += static_cast<char>(c);
        }
        return s;
    }();
    return symbols;
}

password_generator::password_generator(options o) : options_(o) {
    if (options_.upper == 0 && options_.lower == 0 && options_.digits == 0 && options_.symbols == 0)
        options_.upper = options_.lower = options_.digits = options_.symbols = 1;
    const std::uint64_t required = options_.upper + options_.lower + options_.digits + options_.symbols;
    options_.length = std::max(options_.length, required);
    password_length_ = (3 * options_.length) / 2;

    // Letters and digits appear twice, so each symbol is drawn half as often as a letter.
    auto twice = [this](char from, char to) {
        for (char c = from; c <= to; ++c) pool_.append(2, c);
    };
    if (options_.lower != 0) twice('a', 'z');
    if (options_.upper != 0) twice('A', 'Z');
    if (options_.digits != 0) twice('0', '9');
    if (options_.symbols != 0) pool_ += symbol_set();
}

std::string password_generator::generate() const {
    const std::uint64_t n = password_length_;
    std::vector<slot> slots(n, slot::any);
    std::array<std::uint64_t, 4> remaining{options_.lower, options_.upper, options_.digits, options_.symbols};

    // Positions still free; a required class takes a uniformly chosen one of them, so the
    // assignment ends after at most n draws however the generator behaves.
    std::vector<std::uint64_t> free_positions(n);
    std::iota(free_positions.begin(), free_positions.end(), std::uint64_t{0});
    for (std::uint64_t i = 0; i < n && !free_positions.empty(); ++i) {
        int cls = -1;
        for (int k = 0; k < 4; ++k) {
            const int c = static_cast<int>((i + k) % 4);
            if (remaining[c] != 0) {
                cls = c;
                break;
            }
        }
        if (cls < 0) break;
        const std::uint64_t pick = openssl::random_index(free_positions.size() - 1);
        slots[free_positions[pick]] = static_cast<slot>(cls);
        free_positions[pick] = free_positions.back();
        free_positions.pop_back();
        --remaining[cls];
    }

    const std::string& symbols = symbol_set();
    std::string password(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) {
        switch (slots[i]) {
            case slot::upper:
                password[i] = openssl::random_in_range('A', 'Z');
                break;
            case slot::lower:
                password[i] = openssl::random_in_range('a', 'z');
                break;
            case slot::digit:
                password[i] = openssl::random_in_range('0', '9');
                break;
            case slot::symbol:
                password[i] = symbols[openssl::random_index(symbols.size() - 1)];
                break;
            case slot::any:
                password[i] = pool_[openssl::random_index(pool_.size() - 1)];
                break;
        }
    }
    return password;
}

}  // namespace lumo::utils
