// Timestamped values.

#include <utility>

#include <lumo/iosdk/v2/io_data_value.hpp>

namespace lumo::iosdk::v2 {

io_data_value::io_data_value(io_value value, value_quality quality) noexcept
    : value_(std::move(value)), quality_(quality) {}

io_data_value::io_data_value(io_value value, io_timestamp timestamp, value_quality quality) noexcept
    : value_(std::move(value)), timestamp_(timestamp), quality_(quality) {}

void io_data_value::value(io_value value, value_quality quality) noexcept {
    value_ = std::move(value);
    timestamp_ = io_timestamp::now();
    quality_ = quality;
}

void io_data_value::value(io_value value, io_timestamp timestamp, value_quality quality) noexcept {
    value_ = std::move(value);
    timestamp_ = timestamp;
    quality_ = quality;
}

bool io_data_value::empty() const noexcept { return value_.type() == io_data_type{}; }

}  // namespace lumo::iosdk::v2
