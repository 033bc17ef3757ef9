#include "velkarin/generator.hpp"
