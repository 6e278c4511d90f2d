// Keeps a layer target valid while it has no sources of its own.
