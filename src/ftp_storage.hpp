#pragma once
// SharedFilesystem: the storage the FTP server writes the cameras' uploads through.
