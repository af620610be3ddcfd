// The user data store as the user and group commands write it.

#include <lumo/kivo/user_commands/user_commands.hpp>

#include <lumo/kivo/userdata_storage/userdata_storage.hpp>
#include <lumo/utils/serialization/io_value.hpp>
#include <mutex>

namespace lumo::kivo {

namespace {

class store_registry final : public user_data_registry {
public:
    explicit store_registry(std::function<sqlite_userdata_storage*()> store) : store_(std::move(store)) {}

    void add_realm_user(std::string_view realm, const iosdk::v2::guid& user, std::error_code& error) override {
        std::lock_guard lock(mutex_);
        if (auto* s = get(error)) s->add_realm_user(realm, user, error);
    }
    void set_user_value(const iosdk::v2::guid& user, std::string_view key, const lumo::json& value,
                        std::error_code& error) override {
        std::lock_guard lock(mutex_);
        if (auto* s = get(error)) s->set_user_value(user, key, to_value(value), error);
    }
    void delete_user_value(const iosdk::v2::guid& user, std::string_view key, std::error_code& error) override {
        std::lock_guard lock(mutex_);
        if (auto* s = get(error)) s->delete_user_value(user, key, error);
    }
    void clear_user_data(const iosdk::v2::guid& user, std::error_code& error) override {
        std::lock_guard lock(mutex_);
        if (auto* s = get(error)) s->clear_user_data(user, error);
    }
    void add_realm_group(std::string_view realm, const iosdk::v2::guid& group, std::error_code& error) override {
        std::lock_guard lock(mutex_);
        if (auto* s = get(error)) s->add_realm_group(realm, group, error);
    }
    void set_group_value(const iosdk::v2::guid& group, std::string_view key, const lumo::json& value,
                         std::int64_t priority, std::error_code& error) override {
        std::lock_guard lock(mutex_);
        if (auto* s = get(error)) s->set_group_value(group, key, to_value(value), priority, error);
    }

private:
    sqlite_userdata_storage* get(std::error_code& error) const {
        auto* s = store_ ? store_() : nullptr;
        if (!s) error = std::make_error_code(std::errc::not_connected);
        return s;
    }
    // Any JSON value reads as an SDK value; the store keeps what its columns can hold.
    static iosdk::v2::io_value to_value(const lumo::json& value) {
        iosdk::v2::io_value out;
        lumo::serialization::deserialization_context ctx;
        (void)lumo::serialization::deserialize(value, out, ctx);
        return out;
    }

    std::function<sqlite_userdata_storage*()> store_;
    // The store's statements are shared; the commands of different sessions write one at a time.
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<user_data_registry> make_user_data_registry(std::function<sqlite_userdata_storage*()> store) {
    return std::make_shared<store_registry>(std::move(store));
}

}  // namespace lumo::kivo
