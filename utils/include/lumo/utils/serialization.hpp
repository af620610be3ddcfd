#pragma once

// JSON reading and writing of records with error chains that name the exact member or index at fault.
// See serialization/describe.hpp for how records and enums declare their members and names.

#include <lumo/utils/serialization/context.hpp>
#include <lumo/utils/serialization/describe.hpp>
#include <lumo/utils/serialization/json.hpp>
#include <lumo/utils/serialization/reader.hpp>
#include <lumo/utils/serialization/writer.hpp>
