// RDF interchange: loading documents through Raptor (with or without a source log),
// unloading a load by replaying its source log, and exporting a database to a file.
//
// `format` is the request's format_code: 0 RDF/XML, 1 RSS, 3 N-Triples, 4 Turtle,
// 5 CSV. Every operation takes the database's guard itself (exclusive for import and
// unload, shared for export): call them without holding a database_guard. Imports and
// unloads run one at a time in the process.
#pragma once

// What an import without a source log does with each statement.
enum assert_mode {
  MODE_ASSERT = 1,
  MODE_UNASSERT = 2,
};

// Starts the Raptor library. 0, or 1 when it cannot be set up.
int import_init();

// Releases what import_init made. Returns 0; safe after a failed import_init.
int import_deinit();

// Parses the document at url (a URI such as file:///path, never a bare path) into
// db_name: RSS, N-Triples and Turtle have their own parsers, every other format reads
// RDF/XML. With log_number given it is a `load`: each newly stored statement is kept
// under the URL's source log, whose number text (valid until shut-down) goes to
// *log_number; mode must then be MODE_ASSERT. Without it, mode asserts or unasserts
// each statement with source id "0". 0 when the whole document was read;
// ERR_NO_DATABASE when the database does not exist; ERR_FAILED when the import cannot
// be set up, the source log cannot be written (nothing is stored then), or the
// document cannot be fetched or parsed (statements delivered before the error stay
// stored and counted).
int import_source(const char* db_name, const char* url, int format, int mode,
                  const char** log_number);

// Removes from db_name every statement that the `load`s of url (compared ignoring
// ASCII case) recorded in its source log, with that log's number as source id; other
// copies of the same statements stay. Always 0 (nothing to replay is not an error).
int unload_source(const char* db_name, const char* url);

// Writes every statement of db_name to the file named by the file: URL target as
// N-Triples (format 3), the Turtle-like (4) or the CSV-like (5) layout; raw keeps the
// blank nodes' stored identifiers instead of short labels. 0; ERR_UNRECOGNIZED_FORMAT
// for another format; ERR_NO_DATABASE when the database does not exist; ERR_FAILED when
// the target is no file: URL, is one of the store's own files, cannot be opened or
// written, or the walk fails. Nothing is written before the format, the URL and the
// database are known to be good.
int export_database(const char* db_name, const char* target, int format, int raw);
