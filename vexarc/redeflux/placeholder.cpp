// Keeps the library non-empty while it grows.
namespace redeflux { int placeholder_symbol = 0; }
