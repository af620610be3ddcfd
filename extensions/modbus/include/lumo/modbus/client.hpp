#pragma once

// One connection to one Modbus gateway: MBAP framing over a byte stream, up to 32 transactions in flight told
// apart by their transaction id, and the eight function-code operations. Everything of a client runs on its
// executor (the networking thread of its source); close may be called from anywhere.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <lumo/utils/async/awaitable_promise.hpp>

namespace lumo::modbus {

// Limits of a client. The defaults are the protocol's; tests shorten them.
struct client_timings {
    std::chrono::milliseconds request{10000};  // from taking a transaction id to the response
    std::chrono::milliseconds frame{2000};     // rest of a frame after its header
    std::chrono::milliseconds write{2000};     // writing queued frames
    std::chrono::milliseconds connect{10000};  // resolve, connect and TLS handshake together
    std::chrono::milliseconds shutdown{1000};  // TLS close notification
};

struct client_options {
    bool skip_echo_checks = false;
    std::uint64_t transaction_limit = 1;
    client_timings timings{};
};

// Largest request frame, MBAP header included.
inline constexpr std::size_t max_frame_size = 1024;
// Most values one multiple write may carry: the byte count of the request is one byte.
inline constexpr std::size_t max_write_coils = 1968;
inline constexpr std::size_t max_write_registers = 123;

class client : public std::enable_shared_from_this<client> {
public:
    virtual ~client() = default;
    virtual boost::asio::any_io_executor get_executor() = 0;
    // Closes the stream and fails every pending request with "Insufficient data". Idempotent, any thread.
    virtual void close() = 0;

    virtual boost::asio::awaitable<std::vector<bool>> read_coil_status(std::uint8_t unit_id, std::uint16_t address,
                                                                       std::uint16_t count) = 0;
    virtual boost::asio::awaitable<std::vector<bool>> read_discrete_inputs(std::uint8_t unit_id, std::uint16_t address,
                                                                           std::uint16_t count) = 0;
    virtual boost::asio::awaitable<std::vector<std::uint16_t>> read_holding_registers(std::uint8_t unit_id,
                                                                                      std::uint16_t address,
                                                                                      std::uint16_t count) = 0;
    virtual boost::asio::awaitable<std::vector<std::uint16_t>> read_input_registers(std::uint8_t unit_id,
                                                                                    std::uint16_t address,
                                                                                    std::uint16_t count) = 0;
    virtual boost::asio::awaitable<void> force_single_coil(std::uint8_t unit_id, std::uint16_t address, bool value) = 0;
    virtual boost::asio::awaitable<void> preset_single_register(std::uint8_t unit_id, std::uint16_t address,
                                                                std::uint16_t value) = 0;
    virtual boost::asio::awaitable<void> force_multiple_coils(std::uint8_t unit_id, std::uint16_t address,
                                                              std::vector<bool> values) = 0;
    virtual boost::asio::awaitable<void> preset_multiple_registers(std::uint8_t unit_id, std::uint16_t address,
                                                                   std::vector<std::uint16_t> values) = 0;
};

namespace detail {

// One request in flight: what its response must look like and the promise its operation waits on.
class modbus_pending_request {
public:
    using bits_promise = utils::awaitable_promise<std::vector<bool>>;
    using words_promise = utils::awaitable_promise<std::vector<std::uint16_t>>;
    using done_promise = utils::awaitable_promise<void>;

    modbus_pending_request(std::uint8_t function_code, std::uint16_t address, std::uint16_t quantity,
                           std::uint16_t echo_value, bool skip_echo_checks, boost::asio::any_io_executor executor);

    std::uint8_t function_code() const noexcept { return function_code_; }
    // Decodes the response (or its absence, an empty payload with normal_response false) and settles the promise.
    void complete(bool normal_response, std::span<const std::uint8_t> payload);

    std::variant<bits_promise, words_promise, done_promise>& promise() noexcept { return promise_; }
    std::chrono::steady_clock::time_point deadline{};

private:
    std::uint8_t function_code_;
    std::uint16_t address_;
    std::uint16_t quantity_;
    std::uint16_t echo_value_;
    bool skip_echo_checks_;
    std::variant<bits_promise, words_promise, done_promise> promise_;
};

}  // namespace detail

// The transport-independent client: transaction table, framing, writer, receive loop and time-outs. A concrete
// client supplies the byte stream.
class modbus_client_base : public client {
public:
    modbus_client_base(boost::asio::any_io_executor executor, client_options options);
    ~modbus_client_base() override;

    boost::asio::any_io_executor get_executor() override { return executor_; }
    void close() override;

    boost::asio::awaitable<std::vector<bool>> read_coil_status(std::uint8_t unit_id, std::uint16_t address,
                                                               std::uint16_t count) override;
    boost::asio::awaitable<std::vector<bool>> read_discrete_inputs(std::uint8_t unit_id, std::uint16_t address,
                                                                   std::uint16_t count) override;
    boost::asio::awaitable<std::vector<std::uint16_t>> read_holding_registers(std::uint8_t unit_id,
                                                                              std::uint16_t address,
                                                                              std::uint16_t count) override;
    boost::asio::awaitable<std::vector<std::uint16_t>> read_input_registers(std::uint8_t unit_id, std::uint16_t address,
                                                                            std::uint16_t count) override;
    boost::asio::awaitable<void> force_single_coil(std::uint8_t unit_id, std::uint16_t address, bool value) override;
    boost::asio::awaitable<void> preset_single_register(std::uint8_t unit_id, std::uint16_t address,
                                                        std::uint16_t value) override;
    boost::asio::awaitable<void> force_multiple_coils(std::uint8_t unit_id, std::uint16_t address,
                                                      std::vector<bool> values) override;
    boost::asio::awaitable<void> preset_multiple_registers(std::uint8_t unit_id, std::uint16_t address,
                                                           std::vector<std::uint16_t> values) override;

    const client_options& options() const noexcept { return options_; }
    std::uint64_t transaction_limit() const noexcept { return limit_; }

protected:
    // Called once the stream is connected: starts the receive loop.
    void start();
    bool closed() const noexcept { return closed_; }

    virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer) = 0;
    virtual boost::asio::awaitable<void> write_all(const std::vector<boost::asio::const_buffer>& buffers) = 0;
    // Ends the stream; runs on the executor, once.
    virtual void shutdown_transport() = 0;

private:
    boost::asio::awaitable<void> execute(std::unique_ptr<detail::modbus_pending_request> request, std::uint8_t unit_id,
                                         std::vector<std::uint8_t> pdu);
    boost::asio::awaitable<void> send_request(std::unique_ptr<detail::modbus_pending_request> request,
                                              std::uint8_t unit_id, std::vector<std::uint8_t> pdu);
    std::unique_ptr<detail::modbus_pending_request> make_request(std::uint8_t function_code, std::uint16_t address,
                                                                 std::uint16_t quantity, std::uint16_t echo_value);
    int take_id() noexcept;
    std::unique_ptr<detail::modbus_pending_request> take_request(std::uint32_t id) noexcept;
    void release(std::uint32_t id) noexcept;
    void start_writer();
    boost::asio::awaitable<void> write_loop();
    boost::asio::awaitable<void> receive_loop();
    void dispatch_frame(std::span<const std::uint8_t> frame);
    void arm_watchdog();
    boost::asio::awaitable<void> watchdog_loop();
    void close_now() noexcept;

    boost::asio::any_io_executor executor_;
    client_options options_;
    std::uint64_t limit_;
    boost::asio::steady_timer transaction_available_;
    boost::asio::steady_timer receive_timeout_;
    boost::asio::steady_timer write_timeout_;
    boost::asio::steady_timer watchdog_;
    std::uint32_t busy_mask_ = 0;  // bit 31 - i set while id i is taken
    std::array<std::unique_ptr<detail::modbus_pending_request>, 32> slots_;
    std::deque<std::vector<std::uint8_t>> send_queue_;
    std::vector<std::uint8_t> receive_buffer_;
    bool writing_ = false;
    bool watchdog_running_ = false;
    bool frame_timer_armed_ = false;
    std::uint64_t frame_generation_ = 0;
    bool closed_ = false;
};

}  // namespace lumo::modbus
