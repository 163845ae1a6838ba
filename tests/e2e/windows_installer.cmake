# The Windows installer (packaging/windows/installer.nsi) under Wine: included
# by tests/CMakeLists.txt when the windows-tests build is given.
