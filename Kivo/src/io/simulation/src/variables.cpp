// Creating variables from their definitions, and keeping written values of persistent ones in
// "simulation.persist".

#include <lumo/kivo/simulation/var_server.hpp>

#include <charconv>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>

namespace lumo::kivo {

namespace v2 = iosdk::v2;
namespace sq = lumo::sqlite3pp;

namespace {

// Names for log texts that never throw: a value without a name shows its number.
std::string kind_text(simulation_t::function_t kind) {
    try {
        return std::string(simulation_function_name(kind));
    } catch (...) {
        return std::to_string(static_cast<std::uint32_t>(kind));
    }
}

std::string type_text(v2::io_data_type::basic_types type) {
    try {
        return std::string(basic_type_name(type));
    } catch (...) {
        return std::to_string(static_cast<std::uint32_t>(type));
    }
}

// An identifier part as a cell: a number above the signed range goes through the wrapper's exact form.
sq::value part_value(const v2::plc_identifier::part& part) {
    if (part.is_text()) return sq::value(std::string(part.text_value().view()));
    if (part.is_number()) return sq::value(part.number_value());
    return sq::value();
}

sq::value io_value_to_value(const v2::io_value& value) {
    switch (value.index()) {
        case 1:
            return sq::value(value.get_unchecked<1>());
        case 2:
            return sq::value(static_cast<std::int64_t>(value.get_unchecked<2>()));
        case 3:
            return sq::value(static_cast<std::int64_t>(value.get_unchecked<3>()));
        case 4:
            return sq::value(static_cast<std::int64_t>(value.get_unchecked<4>()));
        case 5:
            return sq::value(static_cast<std::int64_t>(static_cast<std::int32_t>(value.get_unchecked<5>())));
        case 6:
            return sq::value(static_cast<std::int64_t>(value.get_unchecked<6>()));
        case 7:
            return sq::value(static_cast<std::int64_t>(value.get_unchecked<7>()));
        case 8:
            return sq::value(static_cast<std::int64_t>(value.get_unchecked<8>()));
        case 9:
            return sq::value(static_cast<std::uint64_t>(value.get_unchecked<9>()));
        case 10:
            return sq::value(static_cast<std::uint64_t>(static_cast<std::uint32_t>(value.get_unchecked<10>())));
        case 11:
            return sq::value(static_cast<std::uint64_t>(value.get_unchecked<11>()));
        case 12:
            return sq::value(static_cast<double>(value.get_unchecked<12>()));
        case 13:
            return sq::value(value.get_unchecked<13>());
        case 14:
            return sq::value(static_cast<std::int64_t>(value.get_unchecked<14>()));
        case 15:
            return sq::value(std::string(value.get_unchecked<15>().view()));
        default:
            return sq::value();
    }
}

v2::io_value value_to_io_value(const sq::value& cell) {
    switch (cell.type()) {
        case sq::value_type::text:
        case sq::value_type::text_view:
            return v2::io_value(cell.text_bytes());
        case sq::value_type::wide_text:
            return v2::io_value(std::string_view(cell.as_string()));
        case sq::value_type::boolean:
            return v2::io_value(cell.bool_ref());
        case sq::value_type::int64:
            return v2::io_value(static_cast<long long>(cell.int64_ref()));
        case sq::value_type::uint64:
            return v2::io_value(static_cast<unsigned long long>(cell.uint64_ref()));
        case sq::value_type::real:
            return v2::io_value(cell.real_ref());
        default:
            return {};
    }
}

// A stored identifier part: text, a number (integers; a negative one throws), or empty (NULL, REAL).
v2::plc_identifier::part rebuild_part(const sq::value& cell) {
    switch (cell.type()) {
        case sq::value_type::text:
        case sq::value_type::text_view:
        case sq::value_type::wide_text:
            return v2::plc_identifier::part(std::string_view(cell.as_string()));
        case sq::value_type::int64:
        case sq::value_type::uint64:
            return v2::plc_identifier::part(cell.as_uint64());
        default:
            return {};
    }
}

// The other form a stored part may stand for: numbers above the signed 64-bit range are stored as their
// digits, so such digits read back as text and may name a numeric identifier.
std::optional<v2::plc_identifier::part> large_number_form(const v2::plc_identifier::part& part) {
    if (!part.is_text()) return std::nullopt;
    const std::string_view text = part.text_value().view();
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (n <= static_cast<std::uint64_t>(INT64_MAX) || std::to_string(n) != text) return std::nullopt;
    return v2::plc_identifier::part(n);
}

std::vector<v2::plc_identifier::part> stored_forms(const v2::plc_identifier::part& part) {
    std::vector<v2::plc_identifier::part> forms{part};
    if (auto number = large_number_form(part)) forms.push_back(std::move(*number));
    return forms;
}

}  // namespace

// --- creation ---------------------------------------------------------------------------------------------------

std::unique_ptr<varFunction> VarServer::make_simulation_function(simulation_t::function_t kind,
                                                                 v2::io_data_type::basic_types type,
                                                                 const simulation_t& definition) {
    return lumo::kivo::make_simulation_function(kind, type, definition, function_context{this, project_});
}

std::shared_ptr<varSimItem> VarServer::create_variable(const simulation_t& definition, std::error_code& ec) {
    try {
        auto function = make_simulation_function(definition.function, definition.data_type, definition);
        if (definition.function != simulation_t::function_t::storage && !function) {
            logger->error(
                "Unable to create simulation item.\n  item(): {}\n  type(): {}\n function(): {}\n  what(): Unknown "
                "function or type not supported by the given function.",
                definition.plc_identifier, type_text(definition.data_type), kind_text(definition.function));
            ec = var_server_errc::unsupported;
            return nullptr;
        }
        v2::io_data_type target;
        target.type = definition.data_type;
        v2::io_value start;
        if (definition.persistent) {
            v2::io_value loaded;
            std::error_code load_ec;
            load_persistent_value(definition, loaded, load_ec);
            if (load_ec == var_server_errc::no_persistent_value) {
                start = definition.initial_value.to_variant(target);
            } else if (!load_ec) {
                start = loaded.to_variant(target);
            } else {
                ec = load_ec;
                return nullptr;
            }
        } else {
            start = definition.initial_value.to_variant(target);
        }
        auto variable = varSimItem::make(this, definition.plc_identifier, definition.persistent, std::move(start),
                                         definition.interval.count(), std::move(function));
        ec.clear();
        return variable;
    } catch (const std::invalid_argument& e) {
        logger->error("Failed to create simulation item.\n  what(): {}\n", e.what());
        ec = var_server_errc::invalid_parameter;
        return nullptr;
    }
}

void VarServer::create_variables(const item_config& definitions, std::error_code& ec) {
    for (const simulation_t& definition : definitions.simulation_variables) {
        ec.clear();
        if (auto variable = create_variable(definition, ec)) {
            add_variable(std::move(variable));
            continue;
        }
        if (!ec) ec = var_server_errc::internal_error;
        logger->error("Failed to create simulation variable.\n  plc_identifier(): {}\n  error_code(): {}:{}",
                      definition.plc_identifier, fmt::format("{}:{}", ec.category().name(), ec.value()), ec.message());
    }
}

void VarServer::create_variable_by_identifier(const v2::plc_identifier& identifier, const item_config& definitions,
                                              std::error_code& ec) {
    simulation_t probe;
    probe.plc_identifier = identifier;
    const auto it = definitions.simulation_variables.lower_bound(probe);
    if (it == definitions.simulation_variables.end() || !(it->plc_identifier == identifier)) {
        ec = var_server_errc::item_not_found;
        return;
    }
    ec.clear();
    if (auto variable = create_variable(*it, ec)) {
        replace_variable(std::move(variable));
        return;
    }
    if (!ec) ec = var_server_errc::internal_error;
    logger->error("Failed to create simulation variable.\n  plc_identifier(): {}", identifier);
}

// --- persistence ------------------------------------------------------------------------------------------------

void VarServer::persist_value(const v2::plc_identifier& identifier, const v2::io_value& value) {
    auto statement = upsert_statement_.acquire();
    if (identifier.node().is_empty()) {
        logger->error("Failed to store presistent value.\n  what(): Identifier is empty");
        return;
    }
    statement->bind(1, part_value(identifier.node()));
    if (!identifier.ns().is_empty()) statement->bind(2, part_value(identifier.ns()));
    statement->bind(3, io_value_to_value(value));
    statement.execute_with_retry();
}

void VarServer::load_persistent_value(const simulation_t& definition, v2::io_value& value, std::error_code& ec) {
    value = v2::io_value();
    try {
        auto statement = select_value_statement_.acquire();
        const v2::plc_identifier& identifier = definition.plc_identifier;
        if (identifier.node().is_empty()) {
            ec = var_server_errc::invalid_identifier;
            return;
        }
        statement->bind(1, part_value(identifier.node()));
        if (!identifier.ns().is_empty()) statement->bind(2, part_value(identifier.ns()));
        sq::result rows = statement.execute_with_retry();
        auto row = rows.begin();
        if (row == rows.end()) {
            ec = var_server_errc::no_persistent_value;
            return;
        }
        value = value_to_io_value(row->at(0));
        ec.clear();
    } catch (const std::system_error& e) {
        value = v2::io_value();
        ec = e.code();
    }
}

void VarServer::purge_persistent_values(const item_config& definitions) {
    std::set<v2::plc_identifier, plc_identifier_less> defined;
    for (const simulation_t& definition : definitions.simulation_variables) defined.insert(definition.plc_identifier);

    std::vector<v2::plc_identifier> stale;
    {
        std::lock_guard lock(*database_);
        sq::result rows = database_->execute("SELECT * FROM [PersistentValues]");
        for (auto row = rows.begin(); row != rows.end(); ++row) {
            try {
                const v2::plc_identifier stored(rebuild_part(row->at("name")), rebuild_part(row->at("namespace")));
                bool keep = false;
                for (const auto& node : stored_forms(stored.node()))
                    for (const auto& ns : stored_forms(stored.ns()))
                        keep = keep || defined.count(v2::plc_identifier(node, ns)) != 0;
                if (!keep) stale.push_back(stored);
            } catch (const std::exception& e) {
                // One unreadable row must not keep the project from loading; it is left as it is.
                logger->warn("Skipped a stored simulation value that cannot be read.\n  what(): {}", e.what());
            }
        }
    }
    if (stale.empty()) return;

    sq::statement remove = database_->prepare(
        "DELETE FROM [PersistentValues] WHERE [name] = ?1 AND ([namespace] = ?2 OR ([namespace] IS NULL AND ?2 IS "
        "NULL))");
    for (const v2::plc_identifier& identifier : stale) {
        if (identifier.node().is_empty()) continue;
        // Digits above the signed range may be stored in the exact numeric form: delete either form.
        for (const auto& node : stored_forms(identifier.node()))
            for (const auto& ns : stored_forms(identifier.ns())) {
                remove.bind(1, part_value(node));
                remove.bind(2, part_value(ns));
                { sq::result done(remove); }
                remove.reset();
                remove.clear_bindings();
            }
    }
}

}  // namespace lumo::kivo
