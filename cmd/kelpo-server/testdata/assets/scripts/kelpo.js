angular.module("app");
