#include <lumo/modbus/client.hpp>

#include <bit>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lumo/modbus/errors.hpp>

namespace lumo::modbus {

namespace asio = boost::asio;
using detail::modbus_pending_request;

namespace {

constexpr std::size_t mbap_size = 7;
constexpr std::size_t receive_chunk = 64 * 1024;

std::uint16_t be16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::vector<std::uint8_t> pdu_of(std::uint8_t function_code, std::uint16_t address, std::uint16_t value) {
    std::vector<std::uint8_t> pdu;
    pdu.reserve(5);
    pdu.push_back(function_code);
    put16(pdu, address);
    put16(pdu, value);
    return pdu;
}

template <class Promise>
void reject_with(Promise& promise, std::exception_ptr error) {
    promise.set_exception(std::move(error));
}

}  // namespace

namespace detail {

modbus_pending_request::modbus_pending_request(std::uint8_t function_code, std::uint16_t address,
                                               std::uint16_t quantity, std::uint16_t echo_value, bool skip_echo_checks,
                                               asio::any_io_executor /*awaiters resume on their own executor*/)
    : function_code_(function_code),
      address_(address),
      quantity_(quantity),
      echo_value_(echo_value),
      skip_echo_checks_(skip_echo_checks),
      promise_(function_code <= 2   ? decltype(promise_){std::in_place_type<bits_promise>}
               : function_code <= 4 ? decltype(promise_){std::in_place_type<words_promise>}
                                    : decltype(promise_){std::in_place_type<done_promise>}) {}

void modbus_pending_request::complete(bool normal_response, std::span<const std::uint8_t> payload) {
    const auto reject = [this](std::exception_ptr error) {
        std::visit([&](auto& p) { reject_with(p, error); }, promise_);
    };
    if (!normal_response) {
        if (payload.empty())
            reject(std::make_exception_ptr(std::runtime_error("Insufficient data")));
        else
            reject(std::make_exception_ptr(modbus_exception(payload[0])));
        return;
    }
    const auto check_size = [&](std::size_t expected) {
        if (payload.empty()) {
            reject(std::make_exception_ptr(modbus_protocol_error_insufficient_data("response buffer is empty")));
            return false;
        }
        if (payload.size() != expected) {
            reject(std::make_exception_ptr(modbus_protocol_error_insufficient_data(
                fmt::format("buffer size != expected size ({} != {})", payload.size(), expected))));
            return false;
        }
        return true;
    };
    switch (function_code_) {
        case 1:
        case 2: {
            if (!check_size((std::size_t{quantity_} + 7) / 8 + 1)) return;
            std::vector<bool> bits(quantity_);
            for (std::size_t k = 0; k < quantity_; ++k) bits[k] = (payload[1 + k / 8] >> (k % 8)) & 1;
            std::get<bits_promise>(promise_).set_value(std::move(bits));
            return;
        }
        case 3:
        case 4: {
            if (!check_size(2 * std::size_t{quantity_} + 1)) return;
            std::vector<std::uint16_t> words(quantity_);
            for (std::size_t k = 0; k < quantity_; ++k) words[k] = be16(payload.data() + 1 + 2 * k);
            std::get<words_promise>(promise_).set_value(std::move(words));
            return;
        }
        default:
            break;
    }
    auto& done = std::get<done_promise>(promise_);
    if (skip_echo_checks_) {
        done.set_value();
        return;
    }
    if (payload.size() != 4) {
        reject(std::make_exception_ptr(modbus_protocol_error_insufficient_data(
            fmt::format("incorrect response buffer size ({} != 4)", payload.size()))));
        return;
    }
    const std::uint16_t got_address = be16(payload.data());
    const std::uint16_t got_value = be16(payload.data() + 2);
    const std::uint16_t expected_value = (function_code_ == 15 || function_code_ == 16) ? quantity_ : echo_value_;
    if (got_address != address_ || got_value != expected_value) {
        reject(std::make_exception_ptr(modbus_protocol_error_field_corrupted(
            fmt::format("Slave echoed incorrect values (got 0x{:04x}, 0x{:04x}), expected (0x{:04x}, 0x{:04x})",
                        got_address, got_value, address_, expected_value))));
        return;
    }
    done.set_value();
}

}  // namespace detail

modbus_client_base::modbus_client_base(asio::any_io_executor executor, client_options options)
    : executor_(std::move(executor)),
      options_(options),
      limit_(options.transaction_limit < 32 ? options.transaction_limit : 32),
      transaction_available_(executor_),
      receive_timeout_(executor_),
      write_timeout_(executor_),
      watchdog_(executor_) {
    // Waits end at once until the client runs.
    transaction_available_.expires_at(asio::steady_timer::time_point{});
}

// Requests still registered fail instead of waiting for ever.
modbus_client_base::~modbus_client_base() {
    for (std::uint32_t id = 0; id < 32; ++id)
        if (auto request = take_request(id)) request->complete(false, {});
}

void modbus_client_base::start() {
    transaction_available_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(executor_, receive_loop(), asio::detached);
}

void modbus_client_base::close() {
    std::shared_ptr<client> self = weak_from_this().lock();
    if (!self) return;
    asio::dispatch(executor_, [self] { static_cast<modbus_client_base&>(*self).close_now(); });
}

void modbus_client_base::close_now() noexcept {
    if (closed_) return;
    closed_ = true;
    try {
        shutdown_transport();
    } catch (...) {
        // The stream is gone either way.
    }
    transaction_available_.cancel();
    receive_timeout_.cancel();
    write_timeout_.cancel();
    watchdog_.cancel();
    send_queue_.clear();
    for (std::uint32_t id = 0; id < 32; ++id)
        if (auto request = take_request(id)) request->complete(false, {});
}

int modbus_client_base::take_id() noexcept {
    const int i = std::countl_one(busy_mask_);
    if (i >= 32 || static_cast<std::uint64_t>(i) >= limit_) return -1;
    busy_mask_ |= (std::uint32_t{1} << (31 - i));
    return i;
}

std::unique_ptr<modbus_pending_request> modbus_client_base::take_request(std::uint32_t id) noexcept {
    if (id >= 32) return nullptr;
    const std::uint32_t bit = std::uint32_t{1} << (31 - id);
    if ((busy_mask_ & bit) == 0) return nullptr;
    auto request = std::move(slots_[id]);
    busy_mask_ &= ~bit;
    return request;
}

void modbus_client_base::release(std::uint32_t id) noexcept {
    if (auto request = take_request(id)) request->complete(false, {});
    transaction_available_.cancel_one();
}

std::unique_ptr<modbus_pending_request> modbus_client_base::make_request(std::uint8_t function_code,
                                                                         std::uint16_t address, std::uint16_t quantity,
                                                                         std::uint16_t echo_value) {
    return std::make_unique<modbus_pending_request>(function_code, address, quantity, echo_value,
                                                    options_.skip_echo_checks, executor_);
}

asio::awaitable<void> modbus_client_base::execute(std::unique_ptr<modbus_pending_request> request, std::uint8_t unit_id,
                                                  std::vector<std::uint8_t> pdu) {
    // The table and the stream belong to the client's executor.
    const auto current = co_await asio::this_coro::executor;
    if (current == executor_)
        co_await send_request(std::move(request), unit_id, std::move(pdu));
    else
        co_await asio::co_spawn(executor_, send_request(std::move(request), unit_id, std::move(pdu)),
                                asio::use_awaitable);
}

asio::awaitable<void> modbus_client_base::send_request(std::unique_ptr<modbus_pending_request> request,
                                                       std::uint8_t unit_id, std::vector<std::uint8_t> pdu) {
    int id = -1;
    for (;;) {
        if (closed_) {
            request->complete(false, {});
            co_return;
        }
        id = take_id();
        if (id >= 0) break;
        co_await transaction_available_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    request->deadline = std::chrono::steady_clock::now() + options_.timings.request;
    slots_[static_cast<std::size_t>(id)] = std::move(request);

    if (mbap_size + pdu.size() > max_frame_size) {
        release(static_cast<std::uint32_t>(id));
        co_return;
    }
    std::vector<std::uint8_t> frame;
    frame.reserve(mbap_size + pdu.size());
    frame.push_back(0);
    frame.push_back(static_cast<std::uint8_t>(id));
    frame.push_back(0);
    frame.push_back(0);
    put16(frame, static_cast<std::uint16_t>(pdu.size() + 1));
    frame.push_back(unit_id);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    send_queue_.push_back(std::move(frame));
    arm_watchdog();
    start_writer();
}

void modbus_client_base::start_writer() {
    if (writing_ || send_queue_.empty() || closed_) return;
    writing_ = true;
    asio::co_spawn(executor_, write_loop(), asio::detached);
}

asio::awaitable<void> modbus_client_base::write_loop() {
    auto self = shared_from_this();
    try {
        while (!send_queue_.empty() && !closed_) {
            // Frames queued meanwhile go out together, in order, each whole.
            std::vector<std::vector<std::uint8_t>> batch(std::make_move_iterator(send_queue_.begin()),
                                                         std::make_move_iterator(send_queue_.end()));
            send_queue_.clear();
            std::vector<asio::const_buffer> buffers;
            buffers.reserve(batch.size());
            for (const auto& f : batch) buffers.emplace_back(f.data(), f.size());
            write_timeout_.expires_after(options_.timings.write);
            write_timeout_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
                if (ec) return;
                if (auto s = weak.lock()) static_cast<modbus_client_base&>(*s).close_now();
            });
            co_await write_all(buffers);
            write_timeout_.cancel();
        }
    } catch (...) {
        writing_ = false;
        close_now();
        co_return;
    }
    writing_ = false;
}

asio::awaitable<void> modbus_client_base::receive_loop() {
    auto self = shared_from_this();
    receive_buffer_.resize(receive_chunk);
    std::size_t begin = 0;
    std::size_t end = 0;
    try {
        for (;;) {
            while (end - begin >= mbap_size) {
                const std::uint8_t* header = receive_buffer_.data() + begin;
                const std::uint16_t length = be16(header + 4);
                if (length < 2)
                    throw modbus_protocol_error_invalid_payload_size(fmt::format("payload size {} < 2", length));
                const std::size_t total = 6 + std::size_t{length};
                if (end - begin < total) break;
                if (frame_timer_armed_) {
                    frame_timer_armed_ = false;
                    receive_timeout_.cancel();
                }
                dispatch_frame({header, total});
                begin += total;
                if (closed_) co_return;
            }
            if (closed_) co_return;
            if (begin == end) {
                begin = end = 0;
            } else if (begin > 0) {
                std::memmove(receive_buffer_.data(), receive_buffer_.data() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            if (end >= mbap_size) {
                // A header is in: the rest of its frame has a time limit.
                const std::size_t total = 6 + std::size_t{be16(receive_buffer_.data() + 4)};
                if (total > receive_buffer_.size()) receive_buffer_.resize(total);
                if (!frame_timer_armed_) {
                    frame_timer_armed_ = true;
                    const std::uint64_t generation = ++frame_generation_;
                    receive_timeout_.expires_after(options_.timings.frame);
                    receive_timeout_.async_wait(
                        [weak = weak_from_this(), generation](const boost::system::error_code& ec) {
                            if (ec) return;
                            auto s = weak.lock();
                            if (!s) return;
                            auto& me = static_cast<modbus_client_base&>(*s);
                            if (me.frame_timer_armed_ && me.frame_generation_ == generation) me.close_now();
                        });
                }
            }
            end += co_await read_some(asio::buffer(receive_buffer_.data() + end, receive_buffer_.size() - end));
        }
    } catch (...) {
        close_now();
    }
}

void modbus_client_base::dispatch_frame(std::span<const std::uint8_t> frame) {
    const std::uint16_t transaction_id = be16(frame.data());
    const std::uint8_t function_code = frame[7];
    auto request = take_request(transaction_id);
    transaction_available_.cancel_one();
    if (!request)
        throw modbus_protocol_error_unknown_transaction(fmt::format("unknown transaction id {}", transaction_id));
    if ((function_code & 0x7F) != request->function_code()) {
        const std::uint8_t expected = request->function_code();
        request->complete(false, {});
        throw modbus_protocol_error_function_code_mismatch(
            fmt::format("expected function code 0x{:02x} but got 0x{:02x}", expected, function_code & 0x7F));
    }
    request->complete((function_code & 0x80) == 0, frame.subspan(8));
}

void modbus_client_base::arm_watchdog() {
    if (watchdog_running_) return;
    watchdog_running_ = true;
    asio::co_spawn(executor_, watchdog_loop(), asio::detached);
}

asio::awaitable<void> modbus_client_base::watchdog_loop() {
    auto self = shared_from_this();
    for (;;) {
        if (closed_) break;
        auto earliest = std::chrono::steady_clock::time_point::max();
        for (const auto& slot : slots_)
            if (slot && slot->deadline < earliest) earliest = slot->deadline;
        if (earliest == std::chrono::steady_clock::time_point::max()) break;
        if (earliest <= std::chrono::steady_clock::now()) {
            close_now();
            break;
        }
        watchdog_.expires_at(earliest);
        co_await watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    watchdog_running_ = false;
}

// ---- operations ---------------------------------------------------------------------------------------------

namespace {

void check_range(const char* verb, const char* noun, std::uint16_t address, std::size_t count) {
    const std::size_t available = 65536 - std::size_t{address};
    if (count > available)
        throw modbus_error_too_many_values(
            fmt::format("attempted to {} {} {} but only {} available", verb, count, noun, available));
}

}  // namespace

asio::awaitable<std::vector<bool>> modbus_client_base::read_coil_status(std::uint8_t unit_id, std::uint16_t address,
                                                                        std::uint16_t count) {
    check_range("read from", "coils", address, count);
    auto self = shared_from_this();
    auto request = make_request(1, address, count, 0);
    auto future = std::get<modbus_pending_request::bits_promise>(request->promise()).get_future();
    co_await execute(std::move(request), unit_id, pdu_of(1, address, count));
    co_return co_await future.async_wait();
}

asio::awaitable<std::vector<bool>> modbus_client_base::read_discrete_inputs(std::uint8_t unit_id, std::uint16_t address,
                                                                            std::uint16_t count) {
    check_range("read from", "discrete inputs", address, count);
    auto self = shared_from_this();
    auto request = make_request(2, address, count, 0);
    auto future = std::get<modbus_pending_request::bits_promise>(request->promise()).get_future();
    co_await execute(std::move(request), unit_id, pdu_of(2, address, count));
    co_return co_await future.async_wait();
}

asio::awaitable<std::vector<std::uint16_t>> modbus_client_base::read_holding_registers(std::uint8_t unit_id,
                                                                                       std::uint16_t address,
                                                                                       std::uint16_t count) {
    check_range("read from", "holding registers", address, count);
    auto self = shared_from_this();
    auto request = make_request(3, address, count, 0);
    auto future = std::get<modbus_pending_request::words_promise>(request->promise()).get_future();
    co_await execute(std::move(request), unit_id, pdu_of(3, address, count));
    co_return co_await future.async_wait();
}

asio::awaitable<std::vector<std::uint16_t>> modbus_client_base::read_input_registers(std::uint8_t unit_id,
                                                                                     std::uint16_t address,
                                                                                     std::uint16_t count) {
    check_range("read from", "input registers", address, count);
    auto self = shared_from_this();
    auto request = make_request(4, address, count, 0);
    auto future = std::get<modbus_pending_request::words_promise>(request->promise()).get_future();
    co_await execute(std::move(request), unit_id, pdu_of(4, address, count));
    co_return co_await future.async_wait();
}

asio::awaitable<void> modbus_client_base::force_single_coil(std::uint8_t unit_id, std::uint16_t address, bool value) {
    auto self = shared_from_this();
    const std::uint16_t wire = value ? 0xFF00 : 0x0000;
    auto request = make_request(5, address, 1, wire);
    auto future = std::get<modbus_pending_request::done_promise>(request->promise()).get_future();
    co_await execute(std::move(request), unit_id, pdu_of(5, address, wire));
    co_await future.async_wait();
}

asio::awaitable<void> modbus_client_base::preset_single_register(std::uint8_t unit_id, std::uint16_t address,
                                                                 std::uint16_t value) {
    auto self = shared_from_this();
    auto request = make_request(6, address, 1, value);
    auto future = std::get<modbus_pending_request::done_promise>(request->promise()).get_future();
    co_await execute(std::move(request), unit_id, pdu_of(6, address, value));
    co_await future.async_wait();
}

asio::awaitable<void> modbus_client_base::force_multiple_coils(std::uint8_t unit_id, std::uint16_t address,
                                                               std::vector<bool> values) {
    check_range("write to", "coils", address, values.size());
    // The byte count of the request is one byte: more coils would go out with a truncated count.
    if (values.size() > max_write_coils)
        throw modbus_error_too_many_values(fmt::format(
            "attempted to write to {} coils but at most {} fit in one request", values.size(), max_write_coils));
    auto self = shared_from_this();
    const auto n = static_cast<std::uint16_t>(values.size());
    std::vector<std::uint8_t> pdu{15};
    put16(pdu, address);
    put16(pdu, n);
    const std::size_t bytes = (values.size() + 7) / 8;
    pdu.push_back(static_cast<std::uint8_t>(bytes & 0xFF));
    pdu.resize(pdu.size() + bytes, 0);
    for (std::size_t k = 0; k < values.size(); ++k)
        if (values[k]) pdu[6 + k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
    auto request = make_request(15, address, n, 0);
    auto future = std::get<modbus_pending_request::done_promise>(request->promise()).get_future();
    co_await execute(std::move(request), unit_id, std::move(pdu));
    co_await future.async_wait();
}

asio::awaitable<void> modbus_client_base::preset_multiple_registers(std::uint8_t unit_id, std::uint16_t address,
                                                                    std::vector<std::uint16_t> values) {
    check_range("write to", "holding registers", address, values.size());
    if (values.size() > max_write_registers)
        throw modbus_error_too_many_values(
            fmt::format("attempted to write to {} holding registers but at most {} fit in one request", values.size(),
                        max_write_registers));
    auto self = shared_from_this();
    const auto n = static_cast<std::uint16_t>(values.size());
    std::vector<std::uint8_t> pdu{16};
    put16(pdu, address);
    put16(pdu, n);
    pdu.push_back(static_cast<std::uint8_t>((2 * values.size()) & 0xFF));
    for (std::uint16_t v : values) put16(pdu, v);
    auto request = make_request(16, address, n, 0);
    auto future = std::get<modbus_pending_request::done_promise>(request->promise()).get_future();
    co_await execute(std::move(request), unit_id, std::move(pdu));
    co_await future.async_wait();
}

}  // namespace lumo::modbus
