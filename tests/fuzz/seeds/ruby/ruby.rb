module Billing
  class Invoice::Line < Base
    include Payable
    def save!
      persist
    end
    def self.build; end
    def +(other); end
  end
end
class Plain; end
