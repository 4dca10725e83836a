/*
 * Flattens a failure message to one line: line ends become spaces, trailing ones are cut.
 */
#include "service/failure.hpp"

#include <algorithm>
#include <iostream>

void reportFailure(const std::string& what) {
    std::string line = "face-scan-service: " + what;
    std::replace(line.begin(), line.end(), '\n', ' ');
    line.erase(line.find_last_not_of(' ') + 1);
    std::cerr << line << std::endl;
}
