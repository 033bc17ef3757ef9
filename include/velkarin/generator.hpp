// Seeded test generator: the same arguments always give the same test, byte for byte.
#pragma once
