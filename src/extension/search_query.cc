/*
 * Fills the query part of a SearchRequest from the Python embedding and text arguments, and
 * separately checks that at least one of them was given. In search and search_components,
 * extract_search_query runs while the arguments are converted, and require_search_query runs only
 * once the collection has been found, so a bad argument is reported before a missing query.
 */
#include "extension/search_query.h"

#include <vector>

#include "extension/convert.h"
#include "extension/errors.h"

namespace tessarine::extension {

bool extract_search_query(PyObject* embedding, PyObject* text, SearchRequest* request) {
  if (embedding != nullptr && embedding != Py_None) {
    std::vector<float> values;
    if (!extract_embedding(embedding, "query_embedding", &values)) return false;
    request->query_embedding = std::move(values);
  }
  return extract_optional_str(text, "query_text", &request->query_text);
}

bool require_search_query(const SearchRequest& request) {
  if (request.query_embedding || request.query_text) return true;
  raise_message(PyExc_ValueError, "at least one of query_embedding or query_text is required");
  return false;
}

}  // namespace tessarine::extension
