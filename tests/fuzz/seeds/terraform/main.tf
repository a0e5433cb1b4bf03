resource "aws_s3_bucket" "b" {
  bucket = var.name
  depends_on = [module.m]
}
module "m" {
  source = "./m"
}
variable "name" {}
