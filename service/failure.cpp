#include "service/failure.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>

void reportFailure(const std::string& what) {
    std::string line = "face-scan-service: " + what;
    std::replace(line.begin(), line.end(), '\n', ' ');
    line.erase(line.find_last_not_of(' ') + 1);
    std::cerr << line << std::endl;
}

std::string withSystemWords(const std::string& message) {
    constexpr std::string_view kCode = " - Error Code: ";
    const std::size_t at = message.rfind(kCode);
    if (at == std::string::npos) return message;
    const std::string number = message.substr(at + kCode.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return message;
    return message + " (" + std::strerror(std::stoi(number)) + ")";
}
