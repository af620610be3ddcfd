// The open-file commands of the "fs" area: files of the assets area read and written through numbered handles
// that belong to the client's connection.

#include <lumo/kivo/file_commands/file_commands.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <typeinfo>

#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/utils/encoding/base64.hpp>
#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/serialization/members.hpp>

namespace lumo::kivo::kivoshell3::fs {

namespace stdfs = std::filesystem;
namespace s = lumo::serialization;

namespace {

std::error_code errno_or(int fallback) { return {errno != 0 ? errno : fallback, std::generic_category()}; }

// The ids of the files a client holds, for the per-client limit.
struct open_file_ids {
    std::mutex mutex;
    std::set<std::uint64_t> ids;
};
const char open_file_ids_key = 0;

std::shared_ptr<open_file_ids> ids_of(client_context& client) {
    return std::static_pointer_cast<open_file_ids>(
        client.attachment(&open_file_ids_key, [] { return std::make_shared<open_file_ids>(); }));
}

client_context& client_of(const api::request_context& request) {
    if (!request.client) throw std::runtime_error("no client");
    return *request.client;
}

template <class T>
s::read_status read_plain(const lumo::json& j, T& target) {
    s::deserialization_context ignored;
    using lumo::serialization::deserialize;
    return deserialize(j, target, ignored);
}

template <class Enum, std::size_t N>
s::read_status read_name(const lumo::json& j, Enum& target, const std::pair<const char*, Enum> (&names)[N]) {
    const auto* text = j.get_ptr<const std::string*>();
    if (!text) return s::read_status::invalid_type(s::expected_names::string);
    for (const auto& [name, value] : names)
        if (*text == name) {
            target = value;
            return {};
        }
    return s::read_status::invalid_value(s::expected_names::string);
}

using mode = open_parameter::open_mode_t;
constexpr std::pair<const char*, mode> mode_names[] = {{"in", mode::in},       {"out", mode::out},
                                                       {"ate", mode::ate},     {"app", mode::app},
                                                       {"trunc", mode::trunc}, {"binary", mode::binary}};
using seek_type = seek_parameter::seek_type_t;
constexpr std::pair<const char*, seek_type> seek_type_names[] = {
    {"in", seek_type::in}, {"out", seek_type::out}, {"both", seek_type::both}};
using seek_dir = seek_parameter::seek_dir_t;
constexpr std::pair<const char*, seek_dir> seek_dir_names[] = {
    {"beg", seek_dir::beg}, {"cur", seek_dir::cur}, {"end", seek_dir::end}};

std::ios::openmode stream_mode(std::uint32_t bits) {
    std::ios::openmode m{};
    if (bits & mode::in) m |= std::ios::in;
    if (bits & mode::out) m |= std::ios::out;
    if (bits & mode::ate) m |= std::ios::ate;
    if (bits & mode::app) m |= std::ios::app;
    if (bits & mode::trunc) m |= std::ios::trunc;
    if (bits & mode::binary) m |= std::ios::binary;
    return m;
}

std::ios::seekdir stream_dir(seek_dir dir) {
    switch (dir) {
        case seek_dir::beg:
            return std::ios::beg;
        case seek_dir::end:
            return std::ios::end;
        default:
            return std::ios::cur;
    }
}

struct read_state {
    bool started = false;
    std::uint64_t remaining = 0;
};

class read_node final : public api::node {
public:
    using node::node;
    read_node(const read_node& other) : node(other) {}

    std::any parse_parameter(const lumo::json& data) const override {
        read_parameter parameter;
        lumo::serialization::read_or_throw(data, parameter);
        return std::any(parameter);
    }

    boost::asio::awaitable<void> call(const api::request_context& context, std::any& parameter,
                                      api::command_result& result, std::any& state) override {
        const auto* p = std::any_cast<read_parameter>(&parameter);
        if (!p) throw std::runtime_error("invalid parameter type passed to callable node");
        if (!state.has_value()) state = read_state{};
        auto& progress = std::any_cast<read_state&>(state);
        std::string data;
        result.kind = api::result_kind::complete;
        auto file = client_of(context).find_file(p->file_id);
        if (!file) {
            result.error = make_error_code(fs_errc::invalid_file_id);
        } else {
            auto& stream = *file;
            stream.clear();
            if (!progress.started) {
                if (p->count) {
                    progress.remaining = *p->count;
                } else {
                    const auto here = stream.tellg();
                    stream.seekg(0, std::ios::end);
                    const auto end = stream.tellg();
                    stream.seekg(here);
                    progress.remaining =
                        here >= 0 && end >= here ? static_cast<std::uint64_t>(end - here) : std::uint64_t{0};
                    stream.clear();
                }
                progress.started = true;
            }
            char buffer[read_chunk];
            const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(progress.remaining, read_chunk));
            std::streamsize got = 0;
            if (wanted > 0) {
                stream.read(buffer, wanted);
                got = stream.gcount();
            }
            if (got > 0) {
                data = lumo::utils::base64_encode(buffer, static_cast<std::size_t>(got));
                progress.remaining -= static_cast<std::uint64_t>(got);
                if (progress.remaining > 0) result.kind = api::result_kind::fragment;
            }
        }
        file.reset();
        result.value = std::make_unique<api::basic_call_result_value<std::string>>(std::move(data));
        co_return;
    }

    std::shared_ptr<node> clone() const override { return std::make_shared<read_node>(*this); }
};

}  // namespace

s::read_status deserialize(const lumo::json& j, open_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    s::read_status status;
    const auto modes = [&ctx](const lumo::json& v, std::vector<mode>& out) -> s::read_status {
        if (!v.is_array()) return s::read_status::invalid_type(s::expected_names::array);
        std::vector<mode> read;
        for (std::size_t i = 0; i < v.size(); ++i) {
            mode m{};
            const auto st = read_name(v[i], m, mode_names);
            if (!st) {
                ctx.push_index_error(st.reason, i, typeid(mode), st.expected, v[i].type_name(), nullptr);
                return {st.reason, s::expected_names::array};
            }
            read.push_back(m);
        }
        out = std::move(read);
        return {};
    };
    (void)(s::read_member_into(j, "path", target.path, true, ctx, status,
                               [](const lumo::json& v, path_text& t) { return read_plain(v, t); }) &&
           s::read_member_into(j, "open_mode", target.open_mode, false, ctx, status, modes) &&
           s::read_member_into(j, "force", target.force, false, ctx, status,
                               [](const lumo::json& v, bool& t) { return read_plain(v, t); }));
    return status;
}

s::read_status deserialize(const lumo::json& j, read_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    s::read_status status;
    (void)(s::read_member_into(j, "file_id", target.file_id, true, ctx, status,
                               [](const lumo::json& v, std::uint64_t& t) { return read_plain(v, t); }) &&
           s::read_member_into(j, "count", target.count, false, ctx, status,
                               [](const lumo::json& v, std::optional<std::uint64_t>& t) { return read_plain(v, t); }));
    return status;
}

s::read_status deserialize(const lumo::json& j, seek_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    s::read_status status;
    (void)(s::read_member_into(j, "file_id", target.file_id, true, ctx, status,
                               [](const lumo::json& v, std::uint64_t& t) { return read_plain(v, t); }) &&
           s::read_member_into(j, "offset", target.offset, true, ctx, status,
                               [](const lumo::json& v, std::int64_t& t) { return read_plain(v, t); }) &&
           s::read_member_into(j, "type", target.type, true, ctx, status,
                               [](const lumo::json& v, seek_type& t) { return read_name(v, t, seek_type_names); }) &&
           s::read_member_into(j, "seek_dir", target.seek_dir, false, ctx, status,
                               [](const lumo::json& v, seek_dir& t) { return read_name(v, t, seek_dir_names); }));
    return status;
}

s::read_status deserialize(const lumo::json& j, write_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    s::read_status status;
    (void)(s::read_member_into(j, "file_id", target.file_id, true, ctx, status,
                               [](const lumo::json& v, std::uint64_t& t) { return read_plain(v, t); }) &&
           s::read_member_into(j, "data", target.data, true, ctx, status,
                               [](const lumo::json& v, std::string& t) { return read_plain(v, t); }));
    return status;
}

void open_handler::operator()(const api::request_context& request, open_parameter parameter, std::uint64_t& result,
                              std::error_code& error) const {
    result = 0;
    auto& client = client_of(request);
    // The file must not lie behind a link that leads out of the area.
    const auto entry = entry_in_area(assets, parameter.path.text, area_reach::anything, error);
    if (!entry) return;
    const auto& resolved = *entry;
    std::uint32_t bits = 0;
    for (auto m : parameter.open_mode) bits |= m;
    const bool by_default = parameter.open_mode.empty();
    if (!by_default) bits |= mode::binary;
    if (parameter.force && (by_default || (bits & (mode::out | mode::app)))) {
        std::error_code made;
        stdfs::create_directories(resolved.parent_path(), made);
        if (made) {
            error = std::error_code(made.value(), std::system_category());
            return;
        }
    }
    const auto ids = ids_of(client);
    std::lock_guard lock(ids->mutex);
    if (ids->ids.size() >= max_open_files) {
        error = std::make_error_code(std::errc::too_many_files_open);
        return;
    }
    std::fstream stream;
    errno = 0;
    if (by_default) {
        stream.open(resolved, std::ios::in | std::ios::out | std::ios::binary);
        if (!stream.is_open() && errno == ENOENT) {
            errno = 0;
            stream.open(resolved, std::ios::out | std::ios::binary);
        }
    } else {
        stream.open(resolved, stream_mode(bits));
    }
    if (!stream.is_open() || !stream) {
        // A combination of modes the stream refuses leaves no error number.
        error = errno_or(EINVAL);
        return;
    }
    result = client.add_file(std::move(stream));
    ids->ids.insert(result);
}

void seek_handler::operator()(const api::request_context& request, seek_parameter parameter, std::int64_t& result,
                              std::error_code& error) const {
    auto file = client_of(request).find_file(parameter.file_id);
    if (!file) {
        error = make_error_code(fs_errc::invalid_file_id);
        return;
    }
    auto& stream = *file;
    stream.clear();
    errno = 0;
    std::streampos moved;
    switch (parameter.type) {
        case seek_type::in:
            result = static_cast<std::int64_t>(stream.tellg());
            moved = stream.rdbuf()->pubseekoff(parameter.offset, stream_dir(parameter.seek_dir), std::ios::in);
            break;
        case seek_type::out:
            result = static_cast<std::int64_t>(stream.tellp());
            moved = stream.rdbuf()->pubseekoff(parameter.offset, stream_dir(parameter.seek_dir), std::ios::out);
            break;
        default:
            result = -1;
            moved = stream.rdbuf()->pubseekoff(parameter.offset, stream_dir(parameter.seek_dir),
                                               std::ios::in | std::ios::out);
            break;
    }
    if (moved == std::streampos(std::streamoff(-1))) error = errno_or(EINVAL);
}

void write_handler::operator()(const api::request_context& request, write_parameter parameter, api::no_result_t&,
                               std::error_code& error) const {
    auto file = client_of(request).find_file(parameter.file_id);
    if (!file) {
        error = make_error_code(fs_errc::invalid_file_id);
        return;
    }
    // Throws "not enough data" for an empty or cut text: nothing is written then.
    const auto bytes = lumo::utils::base64_decode(parameter.data);
    auto& stream = *file;
    stream.clear();
    errno = 0;
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A handle opened for reading only fails without an error number.
    if (!stream) error = errno_or(EBADF);
}

void close_handler::operator()(const api::request_context& request, std::uint64_t file_id, api::no_result_t&,
                               std::error_code& error) const {
    auto& client = client_of(request);
    if (!client.remove_file(file_id)) {
        error = make_error_code(fs_errc::invalid_file_id);
        return;
    }
    const auto ids = ids_of(client);
    std::lock_guard lock(ids->mutex);
    ids->ids.erase(file_id);
}

std::shared_ptr<api::node> make_read_node(std::string name, api::node_flags flags) {
    return std::make_shared<read_node>(std::move(name), flags);
}

}  // namespace lumo::kivo::kivoshell3::fs
