#pragma once

#include <cstdint>
#include <string>

namespace lumo::utils {

// Random passwords with at least the requested number of characters of each class.
// Every password has (3 * length) / 2 characters, length being the larger of the base
// length and the sum of the class minimums.
class password_generator {
public:
    struct options {
        std::uint64_t length = 0;
        std::uint64_t upper = 0;
        std::uint64_t lower = 0;
        std::uint64_t digits = 0;
        std::uint64_t symbols = 0;
    };

    explicit password_generator(options o);

    // Throws lumo::openssl_error when the random generator fails.
    std::string generate() const;

    const options& adjusted_options() const noexcept { return options_; }
    std::uint64_t password_length() const noexcept { return password_length_; }
    const std::string& pool() const noexcept { return pool_; }
    static const std::string& symbol_set();

private:
    options options_;
    std::uint64_t password_length_ = 0;
    std::string pool_;
};

}  // namespace lumo::utils
