// Records of the cloud log wodles of tevra.conf: "aws-s3" and "azure-logs".
// Leaves are verbatim texts, absent => empty; vectors keep file order.
// Plain value types; not synchronised.
#pragma once

#include <string>
#include <vector>

namespace vt_tevra {

struct TVTevraConfigWodleAWSS3Bucket {
  std::string Type;  // [type]
  std::string Name, AWSAccountID, AWSAccountAlias, AccessKey, SecretKey, AWSProfile, IAMRoleARN;
  std::string Path, OnlyLogsAfter, Regions, AWSOrganizationID;
  bool operator==(const TVTevraConfigWodleAWSS3Bucket&) const = default;
};

struct TVTevraConfigWodleAWSS3 {
  std::string Name;  // [name]
  std::string Disabled, Interval, AccessKey, SecretKey, RemoveFromBucket, RunOnStart;
  std::string SkipOnError;
  std::vector<TVTevraConfigWodleAWSS3Bucket> Bucket;
  bool operator==(const TVTevraConfigWodleAWSS3&) const = default;
};

struct TVTevraConfigWodleAzureRequest {
  std::string Tag, Query, Workspace, Timeout, TimeOffset;
  bool operator==(const TVTevraConfigWodleAzureRequest&) const = default;
};

// Shape of both `log_analytics` and `graph`.
struct TVTevraConfigWodleAzureApp {
  std::string ApplicationID, ApplicationKey, AuthPath, TenantDomain;
  TVTevraConfigWodleAzureRequest Request;
  bool operator==(const TVTevraConfigWodleAzureApp&) const = default;
};

struct TVTevraConfigWodleAzureContainer {
  std::string Name;  // [name]
  std::string Blobs, ContentType, Timeout, TimeOffset;
  bool operator==(const TVTevraConfigWodleAzureContainer&) const = default;
};

struct TVTevraConfigWodleAzureStorage {
  std::string AccountName, AccountKey, AuthPath, Tag;
  TVTevraConfigWodleAzureContainer Container;
  bool operator==(const TVTevraConfigWodleAzureStorage&) const = default;
};

struct TVTevraConfigWodleAzureLogs {
  std::string Name;  // [name]
  std::string Disabled, RunOnStart, Day, WDay, Time, Timeout;
  TVTevraConfigWodleAzureApp LogAnalytics, Graph;
  TVTevraConfigWodleAzureStorage Storage;
  bool operator==(const TVTevraConfigWodleAzureLogs&) const = default;
};

}  // namespace vt_tevra
