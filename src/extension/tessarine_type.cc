/*
 * Defines the Tessarine Python type. Its constructor validates every argument, then either opens a
 * database in a data directory or creates an in-memory engine, and stores it in the object behind
 * a heap-allocated shared_ptr. engine_of hands out a copy of that pointer and raises ValueError
 * once close has moved it out. close, __exit__ (through close) and dealloc are the places that
 * give up the object's share. The method table maps Python names to fastcall functions, and the
 * type itself is created per module from kSpec.
 */
#include "extension/tessarine_type.h"

#include <cmath>
#include <memory>
#include <string>

#include "core/db/open_directories.h"
#include "extension/args.h"
#include "extension/convert.h"
#include "extension/errors.h"

namespace tessarine::extension {
namespace {

// The first line followed by "--" and a blank line is CPython's text-signature convention, so
// inspect.signature reads the constructor's parameters from it.
const char kClassDoc[] =
    "Tessarine(data_dir=None, encryption_key=None, auto_checkpoint=0.1, threads=None)\n--\n\n"
    "In-process vector database with HNSW and BM25 indexing.\n\n"
    "Create ephemeral or persistent databases:\n"
    "    db = Tessarine()  # ephemeral (in-memory only)\n"
    "    db = Tessarine(data_dir=\"./data\")  # with WAL persistence and crash recovery\n\n"
    "auto_checkpoint: when the write-ahead log grows past this fraction of the\n"
    "database's size (and at least 1 MiB), the database checkpoints by itself\n"
    "(as compact() does), so reopening stays fast. 0 turns it off.\n"
    "threads: how many threads the database's work may use, the calling one\n"
    "included (batch writes, rebuild, snapshots, search_batch). None: the CPUs\n"
    "this process may run on; 1: no worker threads. A second object on an open\n"
    "data directory shares the database as it was opened, its threads included.\n";

// The constructor goes through parse_tuple because tp_new receives an argument tuple and a keyword
// dict rather than a fastcall vector.
const ArgParser kConstructorArgs("Tessarine()",
                                 {"data_dir", "encryption_key", "auto_checkpoint", "threads"}, 0);
// These parsers take no arguments and are called with a null output array, so they only reject
// extra arguments.
const ArgParser kCloseArgs("Tessarine.close()", {}, 0);
const ArgParser kEnterArgs("Tessarine.__enter__()", {}, 0);
// __exit__ needs all three context-manager arguments, even though exit_context never reads them.
const ArgParser kExitArgs("Tessarine.__exit__()", {"exc_type", "exc_value", "traceback"}, 3);

// None (0: every CPU this process may use) or an int >= 1; bools and
// everything else are refused with ValueError.
bool extract_threads(PyObject* object, unsigned* out) {
  *out = 0;
  // An absent or None argument leaves 0, meaning every CPU the process may use.
  if (object == nullptr || object == Py_None) return true;
  const auto refuse = [] {
    raise_message(PyExc_ValueError, "threads must be None or an integer >= 1");
    return false;
  };
  // Python's bool is an int subclass, so True would pass PyLong_Check; it is refused explicitly.
  if (!PyLong_Check(object) || PyBool_Check(object)) return refuse();
  int overflow = 0;
  // For values outside the long long range, PyLong_AsLongLongAndOverflow sets overflow to +1 or -1
  // and returns -1 without raising. A real error therefore shows only as -1 with an exception
  // pending.
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  // Negative overflow and any value below 1 are refused: 0 and -5 both fail here.
  if (overflow < 0 || (overflow == 0 && value < 1)) return refuse();
  // A pool larger than this would only cost memory: larger counts start this
  // many threads.
  constexpr long long kMost = 256;
  *out =
      overflow > 0 || value > kMost ? static_cast<unsigned>(kMost) : static_cast<unsigned>(value);
  // Worked cases: 8 gives 8, 1000 gives 256, and 10**30 overflows positively and also gives 256.
  return true;
}

// Every argument, including the key, is checked before open_database runs, so a bad argument never
// touches the data directory. The Python object is allocated only after the engine exists. If
// tp_alloc fails, the local engine is released on return.
PyObject* tessarine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  ModuleState* module = state_of_type(type);
  return guarded(module, [&]() -> PyObject* {
    PyObject* argv[4];
    if (!kConstructorArgs.parse_tuple(args, kwargs, argv)) return nullptr;
    std::optional<std::string> data_dir, encryption_key;
    if (!extract_optional_str(argv[0], "data_dir", &data_dir)) return nullptr;
    if (!extract_optional_str(argv[1], "encryption_key", &encryption_key)) return nullptr;
    CheckpointPolicy policy;
    // An absent or None argument keeps CheckpointPolicy's default ratio.
    if (argv[2] != nullptr && argv[2] != Py_None) {
      double ratio = 0;
      if (!extract_f64(argv[2], "auto_checkpoint", &ratio)) return nullptr;
      // !(ratio >= 0) refuses NaN as well as negatives, since every comparison with NaN is false;
      // infinity is refused separately. So 0 and 0.5 pass, while -0.1, nan and inf fail.
      if (!(ratio >= 0) || std::isinf(ratio)) {
        return raise_message(PyExc_ValueError,
                             "auto_checkpoint must be a finite number >= 0 (0 turns it off)");
      }
      policy.log_ratio = ratio;
    }
    unsigned threads = 0;
    if (!extract_threads(argv[3], &threads)) return nullptr;
    std::shared_ptr<const EncryptionKey> key;
    // parse_key turns the optional string into the shared key, or fails with an exception set.
    if (!parse_key(encryption_key, &key)) return nullptr;
    std::shared_ptr<Engine> engine;
    if (data_dir) {
      // Opening runs with the interpreter lock released. The policy and thread count apply only to
      // this durable path.
      auto opened = without_gil(
          [&] { return open_database(*data_dir, key, *Env::posix(), policy, threads); });
      if (!opened.ok()) return raise_status(opened.status());
      // Moves the engine out of the Result instead of copying the shared_ptr.
      engine = std::move(opened).value();
    } else {
      // The in-memory engine takes the key and the thread count; the checkpoint policy is not used
      // here.
      engine = Engine::create_in_memory(std::move(key), threads);
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // tp_alloc only zeroes the memory and runs no C++ constructor, so the shared_ptr is created
    // with new. After close it stays allocated, holding an empty pointer that engine_of checks.
    reinterpret_cast<TessarineObject*>(self)->engine =
        new std::shared_ptr<Engine>(std::move(engine));
    return self;
  });
}

// delete runs the shared_ptr destructor, dropping this object's share; it does nothing more when
// close has already emptied it.
void tessarine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Closing a durable database only closes its files: every change is
  // already in the log.
  delete reinterpret_cast<TessarineObject*>(self)->engine;
  // Memory is freed before the type reference is dropped, since tp_free was read from that type.
  // Instances of a heap type own a reference to it, and that reference is released here.
  type->tp_free(self);
  Py_DECREF(type);
}

// #name gives the Python name, and the cast through void (*)() fits the fastcall signature into
// the PyCFunction field of PyMethodDef.
#define TESSARINE_METHOD(name, doc)                                              \
  {                                                                              \
#name, reinterpret_cast < PyCFunction>(reinterpret_cast <void (*)()>(name)), \
        METH_FASTCALL | METH_KEYWORDS, doc                                       \
  }

// Each docstring starts with a text signature ending in "--". Entries whose Python name cannot be
// the C++ function name are written out by hand: delete is a C++ keyword and is bound to delete_,
// while __enter__ and __exit__ are bound to enter_context and exit_context. The table ends with
// the all-null sentinel.
PyMethodDef kMethods[] = {
    TESSARINE_METHOD(create_collection,
                     "create_collection($self, name, dimension, m=None, ef_construction=None, "
                     "ef_search=None, distance_metric=None, store_raw_vectors=None)\n--\n\n"
                     "Create a new collection.\n\n"
                     "Args:\n"
                     "    name: Collection name.\n"
                     "    dimension: Embedding vector dimension.\n"
                     "    m: HNSW M parameter (default 16).\n"
                     "    ef_construction: HNSW ef_construction (default 200).\n"
                     "    ef_search: HNSW ef_search (default 50).\n"
                     "    distance_metric: 'cosine', 'euclidean', or 'dot_product' (default "
                     "'cosine').\n"
                     "    store_raw_vectors: If True, stores raw f32 vectors for exact reranking\n"
                     "        (+0.7% recall, +59% RAM). Default False (compact mode).\n"),
    TESSARINE_METHOD(delete_collection,
                     "delete_collection($self, name)\n--\n\n"
                     "Delete a collection by name. Returns True if it existed."),
    TESSARINE_METHOD(list_collections, "list_collections($self)\n--\n\nList all collection names."),
    TESSARINE_METHOD(insert,
                     "insert($self, collection, text, embedding, metadata=None, id=None)\n--\n\n"
                     "Insert a single document. Returns the document UUID as a string.\n\n"
                     "Args:\n"
                     "    collection: Collection name.\n"
                     "    text: Document text content.\n"
                     "    embedding: Embedding vector as a list of floats.\n"
                     "    metadata: Optional metadata dict.\n"
                     "    id: Optional UUID string. Auto-generated if omitted.\n"),
    TESSARINE_METHOD(batch_insert,
                     "batch_insert($self, collection, documents)\n--\n\n"
                     "Insert multiple documents. Returns a list of UUID strings.\n\n"
                     "Each document dict should have keys: text, embedding, and optionally "
                     "metadata, id.\n"),
    TESSARINE_METHOD(get,
                     "get($self, collection, id, include_embedding=False)\n--\n\n"
                     "Get a document by UUID. Returns a dict with 'id', 'text', 'metadata'.\n\n"
                     "With include_embedding=True the dict also has 'embedding': the stored\n"
                     "raw vector when the collection keeps raw vectors, otherwise the\n"
                     "scalar-quantized vector decoded to floats.\n"),
    TESSARINE_METHOD(get_many,
                     "get_many($self, collection, ids, include_embedding=False)\n--\n\n"
                     "Get documents by UUID, in the order asked.\n\n"
                     "Returns a list with a dict (as get returns) for each id, or None for\n"
                     "an id that is not a live document.\n"),
    TESSARINE_METHOD(find,
                     "find($self, collection, filter=None, limit=None, offset=0, "
                     "include_embedding=False, after=None)\n--\n\n"
                     "List the documents passing a filter, in insertion order.\n\n"
                     "filter takes the same dict as search (None: every document). The first\n"
                     "`offset` matches are skipped and at most `limit` are returned.\n\n"
                     "after: the id of the last document of the previous page; the listing\n"
                     "continues behind that document's place (offset then counts from there),\n"
                     "so each page costs the page, not the documents before it. A deleted\n"
                     "document keeps its place until the collection is rebuilt; a replaced\n"
                     "one (upsert, update) has its new place. KeyError when the id has no\n"
                     "place in the collection.\n"),
    TESSARINE_METHOD(count,
                     "count($self, collection, filter=None)\n--\n\n"
                     "Count the documents passing a filter (None: every document).\n"),
    TESSARINE_METHOD(upsert,
                     "upsert($self, collection, text, embedding, metadata=None, id=None)\n--\n\n"
                     "Insert a document, or replace the live document with the same id\n"
                     "(text, embedding and metadata together). Returns the UUID.\n"),
    TESSARINE_METHOD(batch_upsert,
                     "batch_upsert($self, collection, documents)\n--\n\n"
                     "Insert or replace many documents at once. Returns a list of UUIDs.\n\n"
                     "Items are dicts as for batch_insert. The batch is checked whole and\n"
                     "applied whole: no id may appear twice.\n"),
    TESSARINE_METHOD(update,
                     "update($self, collection, id, *, text=None, embedding=None, "
                     "metadata=None)\n--\n\n"
                     "Replace the given fields of a document; the others keep their value.\n"
                     "Returns False when the id is not a live document.\n"),
    TESSARINE_METHOD(delete_many,
                     "delete_many($self, collection, ids=None, filter=None)\n--\n\n"
                     "Delete the given ids and every document passing the filter.\n"
                     "Returns the number of documents deleted. All of it is one change:\n"
                     "after a crash either every document is gone or none.\n"),
    {"delete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(delete_)),
     METH_FASTCALL | METH_KEYWORDS,
     "delete($self, collection, id)\n--\n\n"
     "Delete a document by UUID. Returns True if it existed."},
    TESSARINE_METHOD(collection_info,
                     "collection_info($self, name)\n--\n\nGet information about a collection."),
    TESSARINE_METHOD(total_memory_bytes,
                     "total_memory_bytes($self)\n--\n\n"
                     "Estimate total memory usage across all collections (bytes)."),
    TESSARINE_METHOD(search,
                     "search($self, collection, query_embedding=None, query_text=None, k=10, "
                     "min_similarity=None, alpha=0.7, fusion_method=\"rrf\", filter=None, "
                     "ef_search=None, bm25_stats=None, rescore=None)\n--\n\n"
                     "Search a collection.\n\n"
                     "Supports vector search, keyword search, and hybrid search.\n"
                     "If both query_embedding and query_text are given, hybrid search is used.\n\n"
                     "Args:\n"
                     "    collection: Collection name.\n"
                     "    query_embedding: Optional embedding vector for vector/hybrid search.\n"
                     "    query_text: Optional text for keyword/hybrid search.\n"
                     "    k: Number of results (default 10).\n"
                     "    min_similarity: Optional minimum score threshold.\n"
                     "    alpha: Hybrid search weight: 1.0 = all vector, 0.0 = all keyword "
                     "(default 0.7).\n"
                     "    fusion_method: 'rrf' (reciprocal rank fusion, default) or 'linear'.\n"
                     "    filter: Optional dict with 'must' and 'must_not' lists of conditions,\n"
                     "        each {'field': str, 'op': 'eq'|'ne'|'gt'|'lt'|'gte'|'lte'|'in',\n"
                     "        'value': ..., 'values': [...]}.\n"
                     "    ef_search: Optional beam width of the graph walk for this search\n"
                     "        (default: the collection's ef_search). Larger finds more of the\n"
                     "        true nearest neighbours, smaller is faster.\n"
                     "    bm25_stats: Optional corpus figures for BM25, in the form term_stats\n"
                     "        returns, used instead of the collection's own (for a collection\n"
                     "        spread over shards: the figures summed over the shards). Every\n"
                     "        term of query_text must be in 'terms'.\n"
                     "    rescore: Optional integer r >= 1, for a collection created with\n"
                     "        store_raw_vectors=True: the graph is walked on the 8-bit codes\n"
                     "        with a beam of at least r * k, and the best r * k candidates are\n"
                     "        scored again with the raw vectors, so results and scores are\n"
                     "        exact. None (default) keeps the collection's own measure.\n\n"
                     "The filter applies to every path: each returns its best k among the\n"
                     "documents the filter admits.\n"),
    TESSARINE_METHOD(search_batch,
                     "search_batch($self, collection, query_embeddings, k=10, "
                     "min_similarity=None, alpha=0.7, fusion_method=\"rrf\", filter=None, "
                     "ef_search=None, bm25_stats=None, rescore=None)\n--\n\n"
                     "Run one vector search per query embedding, on several threads.\n\n"
                     "query_embeddings is a 2-D numpy array or a sequence of vectors. Returns\n"
                     "one result list per query, in order, each equal to what search() with\n"
                     "the same arguments returns. bm25_stats is checked as search checks it;\n"
                     "vector searches do not score keywords.\n"),
    TESSARINE_METHOD(term_stats,
                     "term_stats($self, collection, query_text)\n--\n\n"
                     "The corpus figures BM25 scores query_text with in this collection.\n\n"
                     "Returns {'documents': N, 'total_length': L, 'terms': {term: df}}: the\n"
                     "number of documents BM25 counts, the sum of their lengths, and for each\n"
                     "distinct term of the query after tokenization the number of documents\n"
                     "holding it (0 for a term no document holds). Summed over the shards of\n"
                     "a collection and passed to search(bm25_stats=...), they make every\n"
                     "shard score as one collection holding all the documents would.\n"),
    TESSARINE_METHOD(vocabulary_stats,
                     "vocabulary_stats($self, collection)\n--\n\n"
                     "term_stats for every term some document of the collection holds.\n\n"
                     "Returns {'documents': N, 'total_length': L, 'terms': {term: df}} with\n"
                     "a term for each distinct term of the collection. A coordinator over\n"
                     "shards that do not change sums them once and then scores any query\n"
                     "with them: a term missing from all of them is in no document.\n"),
    TESSARINE_METHOD(search_components,
                     "search_components($self, collection, query_embedding=None, "
                     "query_text=None, k=10, filter=None, ef_search=None, bm25_stats=None, "
                     "rescore=None)"
                     "\n--\n\n"
                     "The two ranked lists a hybrid search fuses, before fusion.\n\n"
                     "Returns {'vector': [...], 'keyword': [...]}: each path's best k (among\n"
                     "the documents the filter admits) as SearchResult objects with their raw\n"
                     "scores, best first; a list is empty when its query is not given.\n"
                     "tessarine.fuse() of the two lists gives what search() returns.\n"),
    TESSARINE_METHOD(save,
                     "save($self, collection, path=None, encryption_key=None)\n--\n\n"
                     "Save a collection snapshot to disk.\n\n"
                     "Uses the data_dir passed at construction, or a custom path.\n"
                     "If encryption_key is provided (64-char hex), the snapshot is encrypted with "
                     "AES-256-GCM.\n"
                     "When WAL persistence is active, the WAL is truncated after a successful "
                     "save.\n"),
    TESSARINE_METHOD(load,
                     "load($self, name, path=None, encryption_key=None)\n--\n\n"
                     "Load a collection snapshot from disk.\n\n"
                     "Uses the data_dir passed at construction, or a custom path.\n"
                     "If encryption_key is provided (64-char hex), encrypted snapshots are "
                     "decrypted.\n"),
    TESSARINE_METHOD(compact,
                     "compact($self)\n--\n\n"
                     "Save all collections to disk and truncate the WAL.\n\n"
                     "This is the recommended way to create a consistent checkpoint. After "
                     "compact,\n"
                     "the WAL is empty and all data is in snapshots. Requires data_dir to be "
                     "set.\n"),
    TESSARINE_METHOD(rebuild,
                     "rebuild($self, collection)\n--\n\n"
                     "Rebuild HNSW and BM25 indices for a collection, reclaiming deleted space.\n"
                     "Returns the number of live documents in the rebuilt index.\n"),
    TESSARINE_METHOD(close,
                     "close($self)\n--\n\n"
                     "Close the database. Later calls on this object raise ValueError.\n\n"
                     "Closing twice is fine. A data directory stays open while another\n"
                     "Tessarine object in this process has it open.\n"),
    {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(enter_context)),
     METH_FASTCALL | METH_KEYWORDS, "__enter__($self)\n--\n\nReturn self."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(exit_context)),
     METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type, exc_value, traceback)\n--\n\nClose the database."},
    {nullptr, nullptr, 0, nullptr},
};

#undef TESSARINE_METHOD

// Slot list for PyType_FromModuleAndSpec, terminated by {0, nullptr}.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(tessarine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tessarine_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(tessarine_repr)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and IMMUTABLETYPE stops Python code
// from setting attributes on the type. The basic size reserves room for TessarineObject, including
// its engine pointer.
PyType_Spec kSpec = {"tessarine._tessarine.Tessarine", sizeof(TessarineObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

// Returns a copy, so the caller owns a share that keeps the engine alive for the whole call, even
// if close empties the object's slot meanwhile. A null result comes with ValueError already set.
std::shared_ptr<Engine> engine_of(PyObject* self) {
  std::shared_ptr<Engine> engine = *reinterpret_cast<TessarineObject*>(self)->engine;
  if (engine == nullptr) raise_message(PyExc_ValueError, "operation on a closed Tessarine object");
  return engine;
}

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    if (!kCloseArgs.parse(args, nargs, kwnames, nullptr)) return nullptr;
    // Moving out leaves the object's shared_ptr empty, so later engine_of calls fail. A second
    // close moves out an empty pointer, which is why closing twice is harmless.
    std::shared_ptr<Engine> released = std::move(*reinterpret_cast<TessarineObject*>(self)->engine);
    // The last owner closes the database's files; that may wait for the
    // process's table of open directories, so not under the interpreter lock.
    without_gil([&] {
      // reset drops only this object's share; the engine is destroyed only when no other
      // shared_ptr still holds it.
      released.reset();
      return 0;
    });
    Py_RETURN_NONE;
  });
}

PyObject* enter_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    if (!kEnterArgs.parse(args, nargs, kwnames, nullptr)) return nullptr;
    // A closed object is refused, so entering a with-block on it raises ValueError.
    if (engine_of(self) == nullptr) return nullptr;
    // Py_NewRef returns self with a new reference, as __enter__ must.
    return Py_NewRef(self);
  });
}

// Not wrapped in guarded itself, because close does its own guarding. The three context arguments
// are parsed only to check the call shape.
PyObject* exit_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[3];
  if (!kExitArgs.parse(args, nargs, kwnames, argv)) return nullptr;
  // Calls close with no arguments, which kCloseArgs accepts, and passes on any error it raised.
  PyObject* closed = close(self, nullptr, 0, nullptr);
  if (closed == nullptr) return nullptr;
  Py_DECREF(closed);
  Py_RETURN_FALSE;  // exceptions from the with-block propagate
}

// Returns a new reference to a heap type bound to the module, or null with an exception set.
PyTypeObject* create_tessarine_type(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kSpec, nullptr));
}

}  // namespace tessarine::extension
