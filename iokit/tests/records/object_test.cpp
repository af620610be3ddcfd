// Structured values: member rules of typed and free-form objects, name order, handles and the id registry.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <lumo/iosdk/v2/io_object.hpp>

namespace v2 = lumo::iosdk::v2;
using v2::io_data_type;
using v2::io_errc;
using v2::io_error;
using v2::io_object;
using v2::io_structure_type;
using v2::io_value;

namespace {

const io_data_type double_type{io_data_type::double_, 0, 0, 0};
const io_data_type bool_type{io_data_type::boolean, 0, 0, 0};

// An error that is not success, to prove that every operation overwrites its output.
io_error stale() { return v2::make_io_error(io_errc::todo); }

std::vector<std::string> names_of(const io_object& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) names.emplace_back((*it).first.view());
    return names;
}

// A typed object (id 7) whose structure declares a single double member "speed".
io_object make_typed() {
    io_structure_type structure(v2::utility::string("drive"));
    structure.set_member("speed", double_type);
    return io_object(7, std::move(structure));
}

}  // namespace

TEST(io_object_test, members_iterate_in_unsigned_byte_order_with_prefixes_first) {
    io_object object;
    io_error error;
    const std::vector<std::string> inserted = {"b", "a", "ab", "B", "\xff", "", std::string("a\0", 2)};
    for (const std::string& name : inserted) {
        object.set(v2::utility::string_view(name.data(), name.size()), io_value(1), error);
        ASSERT_EQ(error.code(), 0) << name;
    }
    // 0xff sorts last (unsigned bytes); "a" before "a\0" before "ab" (shorter prefix first).
    const std::vector<std::string> expected = {"", "B", "a", std::string("a\0", 2), "ab", "b", "\xff"};
    EXPECT_EQ(names_of(object), expected);
    EXPECT_EQ(object.type(), (io_data_type{io_data_type::object, 0, 0, 0}));
}

TEST(io_object_test, setting_an_existing_member_replaces_it_in_place) {
    io_object object;
    io_error error;
    object.set("a", io_value(1), error);
    object.set("b", io_value(2), error);
    object.set("a", io_value("text"), error);
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(names_of(object), (std::vector<std::string>{"a", "b"}));
    const io_value a = object.get("a", error);
    ASSERT_NE(a.get_if<v2::utility::string>(), nullptr);
    EXPECT_EQ(*a.get_if<v2::utility::string>(), "text");

    // A value changed through an iterator is changed in the object.
    (*object.find("b")).second = io_value(20);
    EXPECT_EQ(*object.get("b", error).get_if<int>(), 20);
}

TEST(io_object_test, typed_object_converts_refuses_and_treats_unset_members_as_empty) {
    io_object object = make_typed();
    io_error error = stale();

    // Declared but never set: present, empty, removable.
    EXPECT_TRUE(object.has("speed"));
    EXPECT_TRUE(object.get("speed", error).empty());
    EXPECT_EQ(error.code(), 0);
    error = stale();
    object.remove("speed", error);
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(object.begin(), object.end());

    object.set("speed", io_value(5), error);
    EXPECT_EQ(error.code(), 0);
    const io_value speed = object.get("speed", error);
    ASSERT_NE(speed.get_if<double>(), nullptr);
    EXPECT_EQ(*speed.get_if<double>(), 5.0);
    EXPECT_EQ(speed.type(), double_type);

    object.set("speed", io_value("fast"), error);
    EXPECT_TRUE(error == io_errc::incompatible_type);
    EXPECT_EQ(*object.get("speed", error).get_if<double>(), 5.0);

    object.set("mode", io_value(1), error);
    EXPECT_TRUE(error == io_errc::invalid_property);
    object.get("mode", error);
    EXPECT_TRUE(error == io_errc::invalid_property);
    object.remove("mode", error);
    EXPECT_TRUE(error == io_errc::invalid_property);
    EXPECT_FALSE(object.has("mode"));
    EXPECT_EQ(object.get_type("mode"), io_data_type{});
    EXPECT_EQ(object.get_type("speed"), double_type);
    EXPECT_EQ(names_of(object), (std::vector<std::string>{"speed"}));
    EXPECT_EQ(object.type(), (io_data_type{io_data_type::object, 7, 0, 0}));
}

TEST(io_object_test, free_form_object_still_honours_declared_members) {
    io_structure_type structure;
    structure.set_member("x", bool_type);
    io_object object(io_data_type{io_data_type::object, 0, 0, 0}, std::move(structure));
    io_error error;

    object.set("x", io_value(5), error);
    EXPECT_EQ(error.code(), 0);
    ASSERT_NE(object.get("x", error).get_if<bool>(), nullptr);
    EXPECT_TRUE(*object.get("x", error).get_if<bool>());

    // An empty value converts to no basic type.
    object.set("x", io_value(), error);
    EXPECT_TRUE(error == io_errc::incompatible_type);

    object.set("y", io_value(5), error);
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(object.get("y", error).type().type, io_data_type::i32);
    EXPECT_EQ(object.get_type("y").type, io_data_type::i32);
}

TEST(io_object_test, missing_member_of_free_form_object_is_not_found) {
    io_object object;
    io_error error = stale();
    EXPECT_TRUE(object.get("nope", error).empty());
    EXPECT_TRUE(error == io_errc::not_found);
    error = stale();
    object.remove("nope", error);
    EXPECT_TRUE(error == io_errc::not_found);
    EXPECT_FALSE(object.has("nope"));
    EXPECT_EQ(object.get_type("nope"), io_data_type{});
    EXPECT_EQ(object.find("nope"), object.end());
}

TEST(io_object_test, iterators_compare_across_constness_and_survive_other_changes) {
    io_object object;
    io_error error;
    object.set("a", io_value(1), error);
    object.set("c", io_value(3), error);

    io_object::iterator it = object.find("c");
    const io_object& view = object;
    EXPECT_TRUE(it == view.find("c"));
    EXPECT_TRUE(view.find("c") == it);
    EXPECT_TRUE(it != view.begin());

    object.set("b", io_value(2), error);
    object.remove("a", error);
    EXPECT_EQ((*it).first, "c");

    io_object::const_iterator walk = view.begin();
    io_object::const_iterator before = walk++;
    EXPECT_EQ((*before).first, "b");
    EXPECT_EQ((*walk).first, "c");
    EXPECT_TRUE(++walk == view.cend());
}

TEST(io_object_test, copies_are_deep_and_moved_from_handles_can_be_reused) {
    io_object original = make_typed();
    io_error error;
    original.set("speed", io_value(1.5), error);

    io_object copy(original);
    copy.set("speed", io_value(2.5), error);
    EXPECT_EQ(*original.get("speed", error).get_if<double>(), 1.5);
    EXPECT_EQ(copy.type(), original.type());
    EXPECT_TRUE(copy.has("speed"));

    io_object taken(std::move(original));
    io_object null_copy(original);  // copying a moved-from handle yields another empty handle
    original = copy;
    EXPECT_EQ(*original.get("speed", error).get_if<double>(), 2.5);
    null_copy = io_object();
    null_copy.set("z", io_value(true), error);
    EXPECT_EQ(error.code(), 0);

    original = original;  // self-assignment keeps everything
    EXPECT_EQ(*original.get("speed", error).get_if<double>(), 2.5);

    // An object inside a value keeps its structure id in the value's head.
    const io_value wrapped(copy);
    EXPECT_EQ(wrapped.type().extended_type, 7u);
}

TEST(io_structure_type_test, members_follow_set_order_rules_and_clear_keeps_the_name) {
    using member = io_structure_type::member_type;
    const io_data_type i16{io_data_type::i16, 0, 0, 0};
    const std::vector<member> members = {{v2::utility::string("b"), i16},
                                         {v2::utility::string("a"), bool_type},
                                         {v2::utility::string("a"), double_type}};
    io_structure_type structure(v2::utility::string("point"), members);

    EXPECT_EQ(structure.name().view(), "point");
    EXPECT_EQ(structure.get_member("a"), double_type);
    std::vector<std::string> order;
    for (auto it = structure.begin(); it != structure.end(); ++it) order.emplace_back((*it).first.view());
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

    structure.clear();
    EXPECT_EQ(structure.name().view(), "point");
    EXPECT_FALSE(structure.has_member("a"));
    EXPECT_EQ(structure.get_member("a"), io_data_type{});
    EXPECT_EQ(structure.begin(), structure.end());
}

TEST(io_structure_dictionary_test, ids_are_unique_non_zero_and_found_again) {
    v2::io_structure_dictionary dictionary;
    io_error error = stale();
    std::set<unsigned long long> ids;
    for (int i = 0; i < 200; ++i) {
        const io_data_type type =
            dictionary.add_structure(io_structure_type(v2::utility::string(std::to_string(i))), error);
        ASSERT_EQ(error.code(), 0);
        EXPECT_EQ(type.type, io_data_type::object);
        EXPECT_EQ(type.array_type, 0u);
        EXPECT_EQ(type.array_size, 0u);
        EXPECT_NE(type.extended_type, 0u);
        ids.insert(type.extended_type);
        const io_structure_type found = dictionary.get_structure(type.extended_type, error);
        EXPECT_EQ(error.code(), 0);
        EXPECT_EQ(found.name().view(), std::to_string(i));
    }
    EXPECT_EQ(ids.size(), 200u);
}

TEST(io_structure_dictionary_test, replace_remove_and_unknown_ids) {
    v2::io_structure_dictionary dictionary;
    io_error error = stale();

    // The caller may choose an id that was never drawn.
    dictionary.replace_structure(42, io_structure_type(v2::utility::string("first")), error);
    EXPECT_EQ(error.code(), 0);
    dictionary.replace_structure(42, io_structure_type(v2::utility::string("second")), error);
    EXPECT_EQ(dictionary.get_structure(42, error).name().view(), "second");

    v2::io_structure_dictionary copy;
    copy = dictionary;
    dictionary.remove_structure(42, error);
    EXPECT_EQ(error.code(), 0);
    dictionary.remove_structure(42, error);
    EXPECT_TRUE(error == io_errc::not_found);

    const io_structure_type missing = dictionary.get_structure(42, error);
    EXPECT_TRUE(error == io_errc::not_found);
    EXPECT_EQ(missing.name().size(), 0u);
    EXPECT_EQ(missing.begin(), missing.end());

    // The copy kept its own entry.
    EXPECT_EQ(copy.get_structure(42, error).name().view(), "second");
    dictionary = std::move(copy);
    EXPECT_EQ(dictionary.get_structure(42, error).name().view(), "second");
}

TEST(io_structure_dictionary_test, concurrent_adds_from_several_threads_get_distinct_ids) {
    v2::io_structure_dictionary dictionary;
    constexpr int threads = 4;
    constexpr int per_thread = 100;
    std::vector<std::vector<unsigned long long>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                io_error error;
                drawn[t].push_back(dictionary.add_structure(io_structure_type(), error).extended_type);
            }
        });
    }
    for (std::thread& w : workers) w.join();

    std::set<unsigned long long> ids;
    io_error error;
    for (const auto& list : drawn) {
        for (unsigned long long id : list) {
            ids.insert(id);
            dictionary.get_structure(id, error);
            EXPECT_EQ(error.code(), 0);
        }
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(ids.count(0), 0u);
}
