/*
 * quarnparser.h - reader for the prior stream-profile configuration format.
 *
 * The format is described in docs/prior-format.md. A file is a sequence of
 * [group] headers and key = value entries; the parser hands the entries out
 * one at a time, in file order, without interpreting them.
 *
 * Typical use:
 *
 *     quarnparser *p = quarnparser_new();
 *     if (quarnparser_load_cfg(p, path)) {
 *         const quarnparser_cfg *cfg;
 *         while ((cfg = quarnparser_get_next_cfg(p)) != NULL)
 *             use(cfg->group, cfg->key, cfg->value);
 *     } else {
 *         report(quarnparser_get_error(p));
 *     }
 *     quarnparser_free(p);
 *
 * The library never prints anything and never lets a C++ exception escape.
 * A handle is not safe to share between threads; separate handles are
 * independent.
 */
#ifndef QUARNPARSER_H
#define QUARNPARSER_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUARNPARSER_BUILDING)
#define QUARNPARSER_API __attribute__((visibility("default")))
#else
#define QUARNPARSER_API
#endif

/* Opaque parser handle. */
typedef struct quarnparser quarnparser;

/*
 * One entry of a loaded file.
 *
 * group: the name of the [group] the entry stands under; never NULL.
 * key:   the entry's key; never NULL, never empty.
 * value: the entry's value, or NULL for an entry written without "=".
 *        An entry written as "key =" has the empty value "", not NULL.
 *
 * The strings are NUL-terminated. They may hold any byte except NUL,
 * including bytes that are not valid UTF-8: the parser passes them through.
 * The record and its strings belong to the parser and stay valid until the
 * next call on the same handle. Do not free or modify them.
 *
 * New fields may be added after "value" in later versions; the first three
 * stay where they are.
 */
typedef struct quarnparser_cfg {
    const char *group;
    const char *key;
    const char *value;
} quarnparser_cfg;

/*
 * Creates a parser with nothing loaded.
 * Returns a handle to pass to the calls below and finally to
 * quarnparser_free(), or NULL if memory ran out. The other calls accept
 * NULL and then behave as on a parser whose load failed.
 */
QUARNPARSER_API quarnparser *quarnparser_new(void);

/*
 * Reads and parses the file at path (a file name, opened for reading only).
 * The file is loaded whole or not at all: on any error nothing of it can be
 * fetched. A new load discards whatever an earlier load delivered and starts
 * over at the first entry.
 *
 * Returns non-zero when the file was loaded; its entries can then be fetched
 * with quarnparser_get_next_cfg(). Returns 0 when it was not loaded: the file
 * could not be read, it is malformed, or memory ran out;
 * quarnparser_get_error() then says why.
 */
QUARNPARSER_API int quarnparser_load_cfg(quarnparser *parser, const char *path);

/*
 * Returns the next entry of the loaded file, in file order, or NULL once
 * every entry has been returned (and for a parser with nothing loaded).
 * See quarnparser_cfg for how long the record stays valid.
 */
QUARNPARSER_API const quarnparser_cfg *quarnparser_get_next_cfg(quarnparser *parser);

/*
 * Returns a description of why the last quarnparser_load_cfg() failed, for
 * example "line 12, column 7: unterminated quoted value", or NULL if the last
 * load succeeded or none was made. Lines and columns count from 1; columns
 * count bytes. The text belongs to the parser and stays valid until the next
 * call on the same handle.
 */
QUARNPARSER_API const char *quarnparser_get_error(quarnparser *parser);

/*
 * Releases the parser and every record and string it handed out.
 * Accepts NULL.
 */
QUARNPARSER_API void quarnparser_free(quarnparser *parser);

#ifdef __cplusplus
}
#endif

#endif /* QUARNPARSER_H */
