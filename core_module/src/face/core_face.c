/* The extension file of _tarquel_core.
 *
 * The module lives in the engine's one library, tarquel_engine's extension
 * file, which exports PyInit__tarquel_core beside PyInit_tarquel_engine. This
 * file defines nothing: it only depends on that library (found beside it),
 * so importing _tarquel_core maps the library, or reuses it when
 * tarquel_engine was imported first, and the interpreter's lookup of
 * PyInit__tarquel_core through this file's handle, which searches its
 * dependencies too, finds the library's. One copy of the library, and of its
 * process-wide state, serves both modules. */
