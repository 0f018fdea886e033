#include "ftp_storage.hpp"
