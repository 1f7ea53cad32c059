#pragma once

// For unit tests, which link GoogleMock: a service provider that answers
// only what a test sets up with ON_CALL.

#include <gmock/gmock.h>

#include "internal/interfaces/service_provider.hpp"

namespace interfaces {

class MockServiceProvider : public IServiceProvider {
 public:
  MOCK_METHOD(IEnv&, GetEnvService, (), (const, override));
  MOCK_METHOD(ICache&, GetCacheService, (), (const, override));
  MOCK_METHOD(ICacheSync&, GetCacheSyncService, (), (const, override));
  MOCK_METHOD(IMailer&, GetMailerService, (), (const, override));
  MOCK_METHOD(IArticleRepository&, GetArticleRepository, (), (const, override));
  MOCK_METHOD(ITagRepository&, GetTagRepository, (), (const, override));
  MOCK_METHOD(IArticleTagRepository&, GetArticleTagRepository, (), (const, override));
  MOCK_METHOD(ITransactions&, GetTransactions, (), (const, override));
  MOCK_METHOD(ISearch&, GetSearchService, (), (const, override));
  MOCK_METHOD(platform::sql::Pool&, GetPool, (), (const, override));
};

}  // namespace interfaces
