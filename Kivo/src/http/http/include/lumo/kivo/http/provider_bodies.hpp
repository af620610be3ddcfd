#pragma once

// Bodies whose content the content providers produce: the CSV text of a trend export (response) and the
// upload of a project (request). The server core only moves them between the parser, the provider tree and
// the writer; the providers fill in the source of the CSV chunks and read the uploaded bytes.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

#include <memory>
#include <string_view>
#include <utility>

namespace lumo::kivo::http {

// Produces the CSV text of a trend export chunk by chunk. `next` returns the next chunk (valid until the next
// call) and whether more follow, or nothing at the end.
class csv_chunk_source {
public:
    virtual ~csv_chunk_source() = default;
    virtual boost::optional<std::pair<std::string_view, bool>> next(boost::beast::error_code& ec) = 0;
};

struct trend_csv_export_body {
    struct value_type {
        std::unique_ptr<csv_chunk_source> source;  // releases the trend objects and options with the value
    };

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& value) : value_(value) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            if (!value_.source) return boost::none;
            auto chunk = value_.source->next(ec);
            if (ec || !chunk) return boost::none;
            return std::make_pair(const_buffers_type(chunk->first.data(), chunk->first.size()), chunk->second);
        }

    private:
        value_type& value_;
    };
};

// The request body of a project upload: the bytes as received. A provider that claims an upload installs a
// parser of this body type and sets its limit.
struct project_import_body : boost::beast::http::string_body {};

}  // namespace lumo::kivo::http
