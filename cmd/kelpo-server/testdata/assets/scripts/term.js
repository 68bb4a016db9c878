function Terminal() {}
