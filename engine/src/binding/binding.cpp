// The Python binding layer (filled in by the binding work).
