// Preparing a new root folder for the host: the flash image with the board
// information and the web content.  Later layers register their own steps
// (storage folders, ...) in root_prepare_register.
#pragma once

#include <string>

int root_prepare_flash(const std::string &root);
int root_prepare_web(const std::string &root);
// Registers every preparation step of the system with the host layer.
void root_prepare_register(void);
