// The configuration form plug-ins declare: options, categories, certificate slots and the whole template.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lumo/iosdk/v2/config/config_template.hpp>

#include "handle.hpp"
#include "storage.hpp"

namespace lumo::iosdk::v2::config {

namespace {

using namespace v2::detail::handle;
using namespace v2::detail::storage;

// Linear scan in list order: the first entry with the same length and bytes wins.
template <class Item, class Name>
Item* p_find(std::vector<Item>& items, std::string_view wanted, Name name) {
    for (Item& item : items) {
        if (std::string_view(name(item)) == wanted) return &item;
    }
    return nullptr;
}

template <class Item, class Name>
bool p_erase_first(std::vector<Item>& items, std::string_view wanted, Name name) {
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&](const Item& item) { return std::string_view(name(item)) == wanted; });
    if (found == items.end()) return false;
    items.erase(found);
    return true;
}

const auto p_option_key = [](const option& o) { return o.key(); };
const auto p_category_name = [](const category& c) { return c.name(); };

// The option with the key in the earliest category that has one.
option* p_find_option(std::vector<category>& categories, std::string_view key) {
    for (category& c : categories) {
        if (option* found = c.get_option(key)) return found;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// option

class option::impl {
public:
    std::string key;
    std::string display_name;
    std::string description;
    io_data_type::basic_types value_type = io_data_type::empty;
    io_value default_value;
    bool optional = false;
    utility::enum_bitset<option_options> flags;
    std::vector<value_option> options;
};

option::option(utility::string_view key, utility::string_view display_name, utility::string_view description,
               io_data_type::basic_types value_type, utility::data_view<const value_option> options)
    : option(key, display_name, description, value_type, utility::enum_bitset<option_options>(), options) {}

option::option(utility::string_view key, utility::string_view display_name, utility::string_view description,
               io_value default_value, utility::data_view<const value_option> options)
    : option(key, display_name, description, std::move(default_value), utility::enum_bitset<option_options>(),
             options) {}

option::option(utility::string_view key, utility::string_view display_name, utility::string_view description,
               io_data_type::basic_types value_type, utility::enum_bitset<option_options> flags,
               utility::data_view<const value_option> options)
    : impl_(new impl{text_of(key), text_of(display_name), text_of(description), value_type, io_value(), false, flags,
                     std::vector<value_option>(options.begin(), options.end())}) {}

option::option(utility::string_view key, utility::string_view display_name, utility::string_view description,
               io_value default_value, utility::enum_bitset<option_options> flags,
               utility::data_view<const value_option> options)
    // An array default reports its element type: the plain type field, without the array mark.
    : impl_(new impl{text_of(key), text_of(display_name), text_of(description),
                     static_cast<io_data_type::basic_types>(default_value.type().type), std::move(default_value), true,
                     flags, std::vector<value_option>(options.begin(), options.end())}) {}

option::option(const option& other) : impl_(clone(other.impl_)) {}
option::option(option&& other) noexcept : impl_(take(other.impl_)) {}
option& option::operator=(const option& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
option& option::operator=(option&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
option::~option() { delete impl_; }

utility::string_view option::key() const { return view_of(impl_->key); }
utility::string_view option::display_name() const { return view_of(impl_->display_name); }
utility::string_view option::description() const { return view_of(impl_->description); }
io_data_type::basic_types option::value_type() const { return impl_->value_type; }
bool option::has_default_value() const { return !(impl_->default_value.type() == io_data_type{}); }
const io_value& option::default_value() const { return impl_->default_value; }
bool option::optional() const { return impl_->optional; }
bool option::obfuscated() const { return impl_->flags.contains(option_options::obfuscated); }
utility::data_view<const option::value_option> option::options() const {
    return {impl_->options.data(), impl_->options.size()};
}
void option::options(utility::data_view<const value_option> options) {
    impl_->options.assign(options.begin(), options.end());
}

// ---------------------------------------------------------------------------------------------------------------
// category

class category::impl {
public:
    std::string name;
    std::string description;
    bool wants_connection = false;
    bool collapsed = false;
    std::vector<option> options;
};

category::category(utility::string_view name, utility::string_view description, bool wants_connection, bool collapsed,
                   utility::data_view<const option> options)
    : impl_(new impl{text_of(name), text_of(description), wants_connection, collapsed,
                     std::vector<option>(options.begin(), options.end())}) {}
category::category(const category& other) : impl_(clone(other.impl_)) {}
category::category(category&& other) noexcept : impl_(take(other.impl_)) {}
category& category::operator=(const category& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
category& category::operator=(category&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
category::~category() { delete impl_; }

utility::string_view category::name() const { return view_of(impl_->name); }
utility::string_view category::description() const { return view_of(impl_->description); }
bool category::wants_connection() const { return impl_->wants_connection; }
bool category::collapsed() const { return impl_->collapsed; }
utility::data_view<const option> category::options() const { return {impl_->options.data(), impl_->options.size()}; }
utility::data_view<option> category::options() { return {impl_->options.data(), impl_->options.size()}; }

bool category::add_option(const option& value) {
    if (has_option(value.key())) return false;
    impl_->options.push_back(value);
    return true;
}

bool category::add_option(option&& value) {
    // The record is taken over whatever the outcome; a refused one is released here.
    option taken(std::move(value));
    if (has_option(taken.key())) return false;
    impl_->options.push_back(std::move(taken));
    return true;
}

bool category::remove_option(std::string_view key) { return p_erase_first(impl_->options, key, p_option_key); }
bool category::has_option(std::string_view key) const { return get_option(key) != nullptr; }
const option* category::get_option(std::string_view key) const { return p_find(impl_->options, key, p_option_key); }
option* category::get_option(std::string_view key) { return p_find(impl_->options, key, p_option_key); }

// ---------------------------------------------------------------------------------------------------------------
// certificate_slot

class certificate_slot::impl {
public:
    std::string name;
    std::string description;
    bool requires_private_key = false;
    bool singleton = false;
};

certificate_slot::certificate_slot() : impl_(new impl()) {}
certificate_slot::certificate_slot(utility::string_view name, utility::string_view description,
                                   bool requires_private_key, bool singleton)
    : impl_(new impl{text_of(name), text_of(description), requires_private_key, singleton}) {}
certificate_slot::certificate_slot(const certificate_slot& other) : impl_(clone(other.impl_)) {}
certificate_slot::certificate_slot(certificate_slot&& other) noexcept : impl_(take(other.impl_)) {}
certificate_slot& certificate_slot::operator=(const certificate_slot& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
certificate_slot& certificate_slot::operator=(certificate_slot&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
certificate_slot::~certificate_slot() { delete impl_; }

utility::string_view certificate_slot::name() const { return view_of(impl_->name); }
utility::string_view certificate_slot::description() const { return view_of(impl_->description); }
bool certificate_slot::requires_private_key() const { return impl_->requires_private_key; }
bool certificate_slot::singleton() const { return impl_->singleton; }

// ---------------------------------------------------------------------------------------------------------------
// config_template

class config_template::impl {
public:
    std::vector<category> categories;
};

config_template::config_template() : impl_(new impl()) {}
config_template::config_template(utility::data_view<const category> categories)
    : impl_(new impl{std::vector<category>(categories.begin(), categories.end())}) {}
config_template::config_template(const config_template& other) : impl_(clone(other.impl_)) {}
config_template::config_template(config_template&& other) noexcept : impl_(take(other.impl_)) {}
config_template& config_template::operator=(const config_template& other) {
    copy_assign(impl_, other.impl_);
    return *this;
}
config_template& config_template::operator=(config_template&& other) noexcept {
    move_assign(impl_, other.impl_);
    return *this;
}
config_template::~config_template() { delete impl_; }

bool config_template::add_category(category value) {
    if (has_category(value.name())) return false;
    impl_->categories.push_back(std::move(value));
    return true;
}

bool config_template::remove_category(utility::string_view name) {
    return p_erase_first(impl_->categories, name.view(), p_category_name);
}

utility::data_view<const category> config_template::categories() const {
    return {impl_->categories.data(), impl_->categories.size()};
}
utility::data_view<category> config_template::categories() {
    return {impl_->categories.data(), impl_->categories.size()};
}

const category* config_template::get_category(utility::string_view name) const {
    return p_find(impl_->categories, name.view(), p_category_name);
}
category* config_template::get_category(utility::string_view name) {
    return p_find(impl_->categories, name.view(), p_category_name);
}
bool config_template::has_category(utility::string_view name) const { return get_category(name) != nullptr; }

const option* config_template::get_option(utility::string_view key) const {
    return p_find_option(impl_->categories, key.view());
}
option* config_template::get_option(utility::string_view key) { return p_find_option(impl_->categories, key.view()); }
bool config_template::has_option(utility::string_view key) const { return get_option(key) != nullptr; }

}  // namespace lumo::iosdk::v2::config
