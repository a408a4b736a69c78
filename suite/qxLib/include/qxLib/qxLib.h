// The common-client library as its callers see it.
#pragma once
#include <qxLib/qxApi.h>
#include <qxLib/qxFailure.h>
#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>
#include <qxLib/qxPath.h>
#include <qxLib/qxSystem.h>
