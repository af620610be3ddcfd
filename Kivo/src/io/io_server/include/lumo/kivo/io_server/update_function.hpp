#pragma once

// Actions that run when an item's current value changes and pass the new value on to other items: make it the
// maximum or minimum display limit of a target item, or write it to a list of items.
//
// `update` runs on the thread that delivers the owning item's value, with that item's value lock held. It only
// copies the value and posts the work to the I/O server's serial update executor: a write there may wait for a
// plug-in that completes on the very thread that delivered the value. The executor keeps list order and arrival
// order; the posted work holds the I/O server weakly.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/kivo/project_files/item_config.hpp>

namespace lumo::kivo {

class io_server;

class updateFunction : public std::enable_shared_from_this<updateFunction> {
public:
    using type_t = item_config::item_t::update_function_t::type_t;

    virtual ~updateFunction() = default;
    // The function of `type` for the parameter text; empty for kinds that build none.
    static std::shared_ptr<updateFunction> create(type_t type, std::string_view parameters,
                                                  std::weak_ptr<io_server> server);
    virtual void update(const iosdk::v2::io_data_value& value) = 0;
    type_t type() const noexcept { return type_; }

protected:
    updateFunction(type_t type, std::weak_ptr<io_server> server) : type_(type), server_(std::move(server)) {}
    // Runs `task` with the I/O server on its update executor, when the server still exists.
    template <class Task>
    void post(Task task);

    type_t type_;
    std::weak_ptr<io_server> server_;
};

// Sets the display maximum (or minimum) of the target item to each new value.
class updateFunctionMax : public updateFunction {
public:
    updateFunctionMax(std::string target, std::weak_ptr<io_server> server, bool minimum = false)
        : updateFunction(minimum ? type_t::min : type_t::max, std::move(server)), target_(std::move(target)) {}
    void update(const iosdk::v2::io_data_value& value) override;
    const std::string& target() const noexcept { return target_; }

private:
    std::string target_;
};

class updateFunctionMin : public updateFunctionMax {
public:
    updateFunctionMin(std::string target, std::weak_ptr<io_server> server)
        : updateFunctionMax(std::move(target), std::move(server), true) {}
};

// Writes each new value to the target items, in list order.
class updateFunctionCopy : public updateFunction {
public:
    // Targets are the pieces of the text between ","; empty pieces are dropped, blanks are kept.
    static std::shared_ptr<updateFunctionCopy> create(std::string_view parameters, std::weak_ptr<io_server> server);
    explicit updateFunctionCopy(std::weak_ptr<io_server> server) : updateFunction(type_t::copy, std::move(server)) {}
    void add_target(std::string alias) { targets_.push_back(std::move(alias)); }
    const std::vector<std::string>& targets() const noexcept { return targets_; }
    void update(const iosdk::v2::io_data_value& value) override;

private:
    std::vector<std::string> targets_;
};

}  // namespace lumo::kivo
